/*
 * Finds the bodies of a whole frame under one mutex: a settings update reloads the network only
 * when the settings ask for another one and sets its target every time, and detect turns the boxes
 * scoring 0.7 or more into detections that share one system-clock time, sorted by box area,
 * largest first.
 */
#include "lm_bodydetector.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "clock.h"

namespace lm {

namespace {

const char* const BASE_NAME = "bodydetect";
const cv::Size INPUT_SIZE(640, 480);
// Boxes scoring below this are dropped inside DetectorNetwork::detect, before any detection is
// built.
constexpr float CONFIDENCE_THRESHOLD = 0.7f;

}  // namespace

// The detector is built only after load returns, on the stage's network, so it runs whatever model
// the stage now holds.
void BodyDetector::loadNetwork(const Settings& settings) {
    mModel.load(settings, BASE_NAME);
    mDetector.emplace(mModel.net(), INPUT_SIZE, DETECTOR_INPUT_MEAN);
}

void BodyDetector::onSettingsUpdate(const Settings& settings) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The target is set on every update, whether or not the model was reloaded.
    if (mModel.differs(settings)) loadNetwork(settings);
    // The detection model runs the stage's network itself, so this is its target too.
    mModel.setTarget(settings.gpuTargetEnabled());
}

int BodyDetector::preferableTarget() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mModel.target();
}

std::vector<Detection> BodyDetector::detect(const cv::Mat& frame) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Only an earlier settings update creates the detector, so detecting before one throws here.
    if (!mDetector) throw std::logic_error("Body detection before any model was loaded");
    const DetectedBoxes detected = mDetector->detect(frame, CONFIDENCE_THRESHOLD);
    // The library's clock, which the trackers and aggregators read too.
    const TimePoint detectionTime = clock::systemNow();

    std::vector<Detection> detections;
    detections.reserve(detected.boxes.size());
    for (std::size_t i = 0; i < detected.boxes.size(); ++i) {
        Detection detection;
        detection.boundingBox = detected.boxes[i];
        detection.detectionConfidence = detected.confidences[i];
        detection.detectionTime = detectionTime;
        detections.push_back(detection);
    }
    // Sorts by box area, largest first; std::sort is not stable, so boxes of equal area may come
    // out in any order.
    std::sort(detections.begin(), detections.end(), [](const Detection& a, const Detection& b) {
        return a.boundingBox.width * a.boundingBox.height > b.boundingBox.width * b.boundingBox.height;
    });
    return detections;
}

}  // namespace lm
