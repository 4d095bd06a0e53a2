#pragma once
// The project's test networks for tests: a model directory written once per test process
// into a temporary folder (removed at exit), and the networks read straight from memory.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <opencv2/dnn.hpp>

#include "support/temp_dir.h"
#include "test_networks.h"
#include "util/ir_reader.h"

namespace lmtest {

// Where this process writes its test networks.
inline const TempDir& testNetworksParent() {
    static const TempDir dir;
    return dir;
}

// A directory holding all eighteen encrypted model pairs, as lumora-models writes them.
inline const std::string& testNetworksDir() {
    static const std::string path = [] {
        const std::string p = testNetworksParent().path().string() + "/networks";
        lm::models::writeAllTestNetworks(p);
        return p;
    }();
    return path;
}

// Ends a death test's child, a fresh run of the test program ("threadsafe" style): std::_Exit
// skips the leak check of the exiting child, and with it every destructor, so the networks
// directory the child wrote would stay behind in the temporary folder.
[[noreturn]] inline void exitDeathTestChild(int code) {
    std::error_code ignored;
    std::filesystem::remove_all(testNetworksParent().path(), ignored);
    std::_Exit(code);
}

// A test network built and read in memory, without files or encryption. The library
// registers "ImageStandardization" when it is loaded.
inline cv::dnn::Net readTestNetwork(const std::string& base, const lm::models::NetworkOptions& options = {}) {
    const lm::models::ModelPair pair = lm::models::buildTestNetwork(base, options);
    return lm::dnn::readNetFromIR(pair.xml.data(), pair.xml.size(), pair.weights.data(), pair.weights.size());
}

// A detector slot in pixels of a frame: where to draw a square that the detector finds.
inline cv::Rect slotInFrame(const lm::models::Slot& slot, const cv::Size& frame) {
    const int x0 = static_cast<int>(slot.x0 * frame.width), y0 = static_cast<int>(slot.y0 * frame.height);
    return {x0, y0, static_cast<int>(slot.x1 * frame.width) - x0, static_cast<int>(slot.y1 * frame.height) - y0};
}

}  // namespace lmtest
