#pragma once
// What this process holds besides memory, counted for the tests that run a component through
// many cycles and look for what each cycle leaves behind.

#include <cstddef>
#include <filesystem>
#include <iterator>

namespace lmtest {

// Threads of this process, this one included.
inline std::size_t threadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Open file descriptors of this process (files, sockets, pipes, event descriptors), not
// counting the one that lists them.
inline std::size_t openDescriptorCount() {
    const std::filesystem::directory_iterator descriptors("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(descriptors), end(descriptors))) - 1;
}

}  // namespace lmtest
