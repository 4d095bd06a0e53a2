// The face pipeline on the labelled face scenes of tools/face-eval: every held-out scene of a
// size at its range (640 x 480 at REGULAR, 1024 x 768 at LONG), every estimator on, with
// the face tasks in parallel and one after another in each iteration, so the ratio comes
// from one run. Unlike the targets' frame of four clear faces, these scenes hold small,
// masked and blurred faces and face-like backgrounds: faces that only the second look
// raises and boxes that it drops. A second benchmark counts, per frame, the boxes the
// estimators start on while the second look runs and the faces it keeps of them.
// Needs the face photographs (LUMORA_FACE_PHOTOS, the face-mask photo set's directory) and
// the converted networks; skips without them.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lm_facedetector.h"
#include "lm_lumora_internal.h"
#include "scene_set.h"
#include "support/real_networks.h"

namespace {

namespace nets = lmtest::real_networks;
using Schedule = lm::Lumora::LumoraImpl::Schedule;
using Clock = std::chrono::steady_clock;

struct Scenes {
    std::vector<cv::Mat> frames;
    lm::Settings settings;
};

// The held-out scenes of the size that a range analyses, rendered once.
const Scenes* heldOutScenes(lm::Settings::Range range) {
    const char* photos = std::getenv("LUMORA_FACE_PHOTOS");
    if (!photos || !std::filesystem::exists(photos) || !nets::modelsDir()) return nullptr;
    static std::map<lm::Settings::Range, Scenes> rendered;
    auto found = rendered.find(range);
    if (found == rendered.end()) {
        const cv::Size size = range == lm::Settings::REGULAR ? cv::Size(640, 480) : cv::Size(1024, 768);
        const faceeval::Sources sources{photos, faceeval::SKIMAGE_DATA, faceeval::OPENCV_DATA};
        Scenes scenes;
        for (const faceeval::SceneSpec& scene : faceeval::readScenes(FACE_EVAL_DATA_DIR))
            if (scene.part == faceeval::Part::HeldOut && scene.size == size)
                scenes.frames.push_back(faceeval::renderScene(scene, sources));
        scenes.settings.neuralNetworksPath = *nets::modelsDir();
        scenes.settings.logLevel = lm::Settings::WARN;
        scenes.settings.detectionRange = range;
        found = rendered.emplace(range, std::move(scenes)).first;
    }
    return &found->second;
}

bool skipWithoutInputs(benchmark::State& state, const Scenes* scenes) {
    if (scenes && !scenes->frames.empty()) return false;
    state.SkipWithError("face photographs (LUMORA_FACE_PHOTOS), scene labels or converted networks missing");
    return true;
}

double millisecondsPerFrame(Clock::duration total, std::size_t frames) {
    return std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(frames);
}

void BM_ScenePipeline(benchmark::State& state) {
    const auto range = static_cast<lm::Settings::Range>(state.range(0));
    const Scenes* scenes = heldOutScenes(range);
    if (skipWithoutInputs(state, scenes)) return;
    lm::Lumora::LumoraImpl lumora(scenes->settings);
    Clock::duration parallel{}, sequential{};
    std::size_t faces = 0, frames = 0;
    for (auto _ : state) {
        for (const Schedule schedule : {Schedule::PARALLEL, Schedule::SEQUENTIAL}) {
            lumora.forceSchedule(schedule);
            const auto start = Clock::now();
            for (const cv::Mat& frame : scenes->frames) {
                const std::vector<lm::Person> people = lumora.analyzeFaces(frame, false);
                if (schedule == Schedule::PARALLEL) faces += people.size();
            }
            (schedule == Schedule::PARALLEL ? parallel : sequential) += Clock::now() - start;
        }
        frames += scenes->frames.size();
    }
    state.counters["parallel_ms"] = millisecondsPerFrame(parallel, frames);
    state.counters["sequential_ms"] = millisecondsPerFrame(sequential, frames);
    state.counters["parallel_speed"] = state.counters["sequential_ms"] / state.counters["parallel_ms"];
    state.counters["faces"] = static_cast<double>(faces) / static_cast<double>(frames);
}
BENCHMARK(BM_ScenePipeline)->Arg(lm::Settings::REGULAR)->Arg(lm::Settings::LONG)->Unit(benchmark::kMillisecond);

// Per frame: the detector's candidates, those the estimators start on (the detector's alone
// at the threshold), the faces the second look keeps of them and those it raises, which are
// estimated after it; and the share of frames with such a face.
void BM_SceneCandidates(benchmark::State& state) {
    const auto range = static_cast<lm::Settings::Range>(state.range(0));
    const Scenes* scenes = heldOutScenes(range);
    if (skipWithoutInputs(state, scenes)) return;
    lm::FaceDetector detector;
    detector.onSettingsUpdate(scenes->settings);
    std::size_t candidates = 0, started = 0, kept = 0, raised = 0, raisingFrames = 0, frames = 0;
    for (auto _ : state) {
        for (const cv::Mat& frame : scenes->frames) {
            lm::FaceProposals proposals = detector.propose(frame);
            std::vector<bool> estimated;
            for (std::size_t k = 0; k < proposals.candidates.size(); ++k) estimated.push_back(proposals.passesAlone(k));
            const std::size_t raisedBefore = raised;
            for (std::size_t k : detector.confirm(frame, proposals)) ++(estimated[k] ? kept : raised);
            for (bool e : estimated) started += e;
            candidates += estimated.size();
            raisingFrames += raised > raisedBefore;
        }
        frames += scenes->frames.size();
    }
    const auto perFrame = [frames](std::size_t count) {
        return static_cast<double>(count) / static_cast<double>(frames);
    };
    state.counters["candidates"] = perFrame(candidates);
    state.counters["started"] = perFrame(started);
    state.counters["kept"] = perFrame(kept);
    state.counters["raised_after"] = perFrame(raised);
    state.counters["raising_frames"] = perFrame(raisingFrames);
}
BENCHMARK(BM_SceneCandidates)->Arg(lm::Settings::REGULAR)->Arg(lm::Settings::LONG)->Unit(benchmark::kMillisecond);

}  // namespace
