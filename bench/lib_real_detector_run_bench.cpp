// The detectors' whole run over a frame, OpenCV's cv::dnn::DetectionModel against the
// project's DetectorNetwork (the same network, the same boxes to the bit), for each real
// detector on the frame its stage gets: the face detectors on the astronaut, the body
// detector on vtest.avi frame 300 (768 x 576, resized to its 640 x 480 input). The "input"
// rows time the frame's conversion alone. Compare rows within one run only.
// Skips when the weights (scripts/fetch-weights) or sample media are missing.

#include <benchmark/benchmark.h>

#include "detector_network.h"
#include "support/real_networks.h"

namespace {

namespace nets = lmtest::real_networks;

const cv::Scalar MEAN(123, 117, 104);

struct Detector {
    const char* base;
    cv::Size input;
};

const Detector DETECTORS[] = {{"detect_regular", {640, 480}}, {"detect_long", {1024, 768}}, {"bodydetect", {640, 480}}};

void detectionModel(benchmark::State& state, const Detector& detector) {
    const nets::RoleSample sample = nets::roleSample(detector.base);
    if (!sample.missing.empty()) return state.SkipWithError(sample.missing.c_str());
    cv::dnn::DetectionModel model(nets::load(detector.base, false));
    model.setInputScale(1.0).setInputSwapRB(true).setInputSize(detector.input).setInputMean(MEAN);
    std::vector<int> classIds;
    std::vector<float> confidences;
    std::vector<cv::Rect> boxes;
    for (auto _ : state) model.detect(sample.sample, classIds, confidences, boxes, 0.5f, 0.0f);
}

void detectorNetwork(benchmark::State& state, const Detector& detector) {
    const nets::RoleSample sample = nets::roleSample(detector.base);
    if (!sample.missing.empty()) return state.SkipWithError(sample.missing.c_str());
    lm::DetectorNetwork network(nets::load(detector.base, false), detector.input, MEAN);
    for (auto _ : state) benchmark::DoNotOptimize(network.detect(sample.sample, 0.5f));
}

void openCvInput(benchmark::State& state, const Detector& detector) {
    const nets::RoleSample sample = nets::roleSample(detector.base);
    if (!sample.missing.empty()) return state.SkipWithError(sample.missing.c_str());
    cv::Mat blob;  // kept from one call to the next, as DetectionModel keeps it
    for (auto _ : state) cv::dnn::blobFromImage(sample.sample, blob, 1.0, detector.input, MEAN, true, false);
}

void ownInput(benchmark::State& state, const Detector& detector) {
    const nets::RoleSample sample = nets::roleSample(detector.base);
    if (!sample.missing.empty()) return state.SkipWithError(sample.missing.c_str());
    cv::Mat blob;  // kept from one call to the next, as DetectorNetwork keeps it
    for (auto _ : state) lm::detectorBlob(sample.sample, detector.input, MEAN, blob);
}

void registerRow(const std::string& name, void (*run)(benchmark::State&, const Detector&), const Detector& detector) {
    benchmark::RegisterBenchmark(name.c_str(), [run, &detector](benchmark::State& s) { run(s, detector); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

void registerAll() {
    for (const Detector& detector : DETECTORS) {
        const std::string base = detector.base;
        registerRow("DetectorRun/" + base + "/detection_model", detectionModel, detector);
        registerRow("DetectorRun/" + base + "/detector_network", detectorNetwork, detector);
        registerRow("DetectorInput/" + base + "/opencv_blob", openCvInput, detector);
        registerRow("DetectorInput/" + base + "/detector_blob", ownInput, detector);
    }
}

const int registered = (registerAll(), 0);

}  // namespace
