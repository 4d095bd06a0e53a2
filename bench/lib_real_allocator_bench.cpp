// What harbix's allocator bounds (app/hx_allocator.cpp) cost the library's work: the 4-face,
// 6-walker frame's faces and bodies analysed at once, as harbix runs them, for a few seconds
// in a process of its own under each of three allocators, taking turns:
//   - harbix: hx::boundAllocatorCaches() and hx::keepImageBuffers() as harbix calls them (two
//     arenas, every block of 128 KiB or more mapped from the system when allocated and
//     unmapped when freed, except the image buffers that the Mat cache keeps);
//   - bounds: hx::boundAllocatorCaches() alone, without the Mat cache (harbix before it);
//   - kept: the same two arenas with blocks mapped one by one only from 4 MiB and free memory
//     given back at an arena's top only from 8 MiB, so that a frame's buffers stay for the
//     next frame (measured for harbix and not kept: README, "Memory").
// Each round prints frames a second and the minor page faults a frame (pages the kernel
// mapped and zeroed for the process); the last lines give the medians of the rounds and
// their ratio, from this one run. A fresh process a round, since what an allocator keeps
// from earlier frames is the very thing measured.
//   lib_real_allocator_bench [rounds, default 4] [seconds a round, default 8]
// Skips when the weights (scripts/fetch-weights) or sample media are missing.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <tbb/parallel_invoke.h>

#include "hx_allocator.h"
#include "lumora/lm_lumora.h"
#include "support/real_networks.h"
#include "support/real_scenes.h"

namespace {

namespace nets = lmtest::real_networks;
using Clock = std::chrono::steady_clock;

struct Round {
    double framesPerSecond = 0;
    double faultsPerFrame = 0;
};

enum Allocator { HARBIX, BOUNDS, KEPT, ALLOCATORS };
const char* const ALLOCATOR_NAMES[ALLOCATORS] = {"harbix", "bounds", "kept"};

void setUp(Allocator allocator) {
    hx::boundAllocatorCaches();
    if (allocator == HARBIX) hx::keepImageBuffers();
    if (allocator == KEPT) {
        mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    }
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Runs in the child: the library on the scene for `seconds`, after a few frames that load
// every network and size its buffers.
Round analyseFor(double seconds) {
    lm::Settings settings;
    settings.neuralNetworksPath = *nets::modelsDir();
    settings.logLevel = lm::Settings::WARN;
    lm::Lumora lumora(settings);
    const cv::Mat frame = lmtest::real_scenes::frameWithFacesAndWalkers();
    const auto analyseFrame = [&] {
        tbb::parallel_invoke([&] { lumora.analyze(frame); }, [&] { lumora.analyzeBodies(frame); });
    };
    for (int warmUp = 0; warmUp < 5; ++warmUp) analyseFrame();
    const long faultsBefore = minorFaults();
    const Clock::time_point start = Clock::now();
    int frames = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        analyseFrame();
        ++frames;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return {frames / elapsed, static_cast<double>(minorFaults() - faultsBefore) / frames};
}

// One round in a fresh process, its allocator bounded before any thread starts.
Round runRound(Allocator allocator, double seconds) {
    int channel[2];
    if (pipe(channel) != 0) std::exit(1);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (child == 0) {
        close(channel[0]);
        setUp(allocator);
        const Round round = analyseFor(seconds);
        _exit(write(channel[1], &round, sizeof round) == sizeof round ? 0 : 1);
    }
    close(channel[1]);
    Round round;
    const bool received = read(channel[0], &round, sizeof round) == sizeof round;
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!received || status != 0) {
        std::fprintf(stderr, "the round's process failed (status %d)\n", status);
        std::exit(1);
    }
    return round;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (!nets::modelsDir() || !lmtest::real_media::samplesPresent()) {
        std::puts("skipped: pretrained weights or sample media missing");
        return 0;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 8.0;
    std::vector<double> fps[ALLOCATORS], faults[ALLOCATORS];
    for (int r = 0; r < rounds; ++r) {
        // Each allocator goes first in turn: the machine's swings favour none.
        for (int k = 0; k < ALLOCATORS; ++k) {
            const auto allocator = static_cast<Allocator>((r + k) % ALLOCATORS);
            const Round round = runRound(allocator, seconds);
            fps[allocator].push_back(round.framesPerSecond);
            faults[allocator].push_back(round.faultsPerFrame);
            std::printf("round %d, %-6s %6.2f frames/s %8.0f page faults a frame\n", r + 1, ALLOCATOR_NAMES[allocator],
                        round.framesPerSecond, round.faultsPerFrame);
        }
    }
    std::printf("medians:");
    for (int a = 0; a < ALLOCATORS; ++a)
        std::printf(" %s %.2f frames/s, %.0f faults a frame;", ALLOCATOR_NAMES[a], median(fps[a]), median(faults[a]));
    std::printf("\nharbix / bounds: %.2f times the frames a second; kept / bounds: %.2f\n",
                median(fps[HARBIX]) / median(fps[BOUNDS]), median(fps[KEPT]) / median(fps[BOUNDS]));
    return 0;
}
