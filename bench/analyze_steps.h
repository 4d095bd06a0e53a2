#pragma once
// What the benchmarks of the facade's face analysis share: analyzeFaces() on one frame each
// iteration, reported as frames per second and the mean time of each step of the pipeline
// (the slots of lm::scoped_timer that a face frame fills), one counter "<step>_ms" each.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <string>

#include "lm_lumora_internal.h"

namespace lmbench {

// The face steps in lm::scoped_timer's order; "look_track" is the detector's second look with
// the tracking after it, "whole" the whole face analysis.
constexpr const char* ANALYZE_STEP_NAMES[] = {"detect",   "agegender", "headpose",   "smile",
                                              "facemask", "emotions",  "look_track", "whole"};
constexpr std::size_t ANALYZE_STEPS = std::size(ANALYZE_STEP_NAMES);
constexpr std::size_t DETECT_STEP = 0;
constexpr std::size_t WHOLE_STEP = ANALYZE_STEPS - 1;

// Runs the benchmark's iterations, sets the counters and returns each step's mean
// milliseconds a frame.
inline std::array<double, ANALYZE_STEPS> analyzeWithStepCounters(benchmark::State& state,
                                                                 lm::Lumora::LumoraImpl& lumora, const cv::Mat& frame) {
    std::array<double, ANALYZE_STEPS> stepNanoseconds{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(lumora.analyzeFaces(frame, false));
        for (std::size_t s = 0; s < ANALYZE_STEPS; ++s)
            stepNanoseconds[s] += static_cast<double>(lm::scoped_timer::time_deltas[s]);
    }
    const auto frames = static_cast<double>(state.iterations());
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    std::array<double, ANALYZE_STEPS> milliseconds{};
    for (std::size_t s = 0; s < ANALYZE_STEPS; ++s) {
        milliseconds[s] = stepNanoseconds[s] / frames / 1e6;
        state.counters[std::string(ANALYZE_STEP_NAMES[s]) + "_ms"] = milliseconds[s];
    }
    return milliseconds;
}

}  // namespace lmbench
