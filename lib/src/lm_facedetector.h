#pragma once
// The face detector: the first stage of the face pipeline. It finds the faces of a frame
// with a detection model over "detect_regular" or "detect_long", takes a second look at
// its boxes where the model directory holds "faceverify" (face_verifier.h), keeps those
// that pass the confidence, width and count limits of the settings and do not lie mostly
// inside a more confident box (a part of that face), estimates each face's distance from
// the camera from its box width, and returns them largest box first. The detector's pass
// (propose) and the rest (confirm) can be called apart, so that the estimators can start on
// the likely faces while the second look runs.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "detector_network.h"
#include "face_verifier.h"
#include "lm_network.h"
#include "lm_settings_observer.h"
#include "lumora/lm_records.h"

namespace lm {

// One frame's boxes between the detector's pass and the second look.
struct FaceProposals {
    std::vector<cv::Rect> boxes;     // every box the detector gives, in its order
    std::vector<float> confidences;  // theirs: the detector's, after confirm the second look's
    // The records (box, confidence, distance, time) of the boxes within the size limits, the
    // only ones that may become faces, and each one's index in `boxes`.
    std::vector<Person> candidates;
    std::vector<std::size_t> candidateBoxes;
    float threshold = 0.0f;  // the confidence a face needs

    // Whether the detector's confidence alone passes the threshold: the candidates that the
    // estimators start on. Read before confirm, which replaces the confidences.
    bool passesAlone(std::size_t candidate) const { return candidates[candidate].detectionConfidence >= threshold; }
};

class FaceDetector : public ISettingsObserver {
public:
    FaceDetector() = default;
    ~FaceDetector() override = default;
    FaceDetector(const FaceDetector&) = delete;
    FaceDetector& operator=(const FaceDetector&) = delete;

    // Loads the model on every update, changed or not, so a failed load is retried by the
    // next update. On failure the previous model, target, threshold and limits stay.
    void onSettingsUpdate(const Settings& settings) override;

    // New records with every attribute unset but the box, confidence, distance and time:
    // confirm after propose.
    std::vector<Person> detect(const cv::Mat& frame);

    // The detector's pass: with a second look every box at SECOND_LOOK or more (or at the
    // threshold, if lower), without one every box at the threshold.
    FaceProposals propose(const cv::Mat& frame);
    // The faces among the candidates, as their indices, largest box first and at most
    // maxNumFaces. The second look corrects the confidences, the candidates' records' too;
    // then a face needs the threshold and must not lie mostly inside a more confident box.
    std::vector<std::size_t> confirm(const cv::Mat& frame, FaceProposals& proposals);

    // The target last applied to the detection model (cv::dnn::Target).
    int preferableTarget() const;

private:
    void loadNetwork(const Settings& settings);

    mutable std::mutex mMutex;
    StageModel mModel;
    std::optional<DetectorNetwork> mDetector;  // none until the first load
    FaceVerifier mVerifier;
    float mConfidenceThreshold = 0.1f;
    std::int32_t mMaxNumFaces = -1;
    std::int32_t mMinFaceSize = 0;
    std::int32_t mMaxFaceSize = 0;
    Settings::Range mRange = Settings::REGULAR;
};

// The distance constant for a frame width: the centimetres times ten that one pixel of
// face width stands for, calibrated per common camera width.
float distanceConstant(int frameWidth);
// Distance from the camera in centimetres of a face box of that width.
std::int32_t distanceFromCamera(int boxWidth, int frameWidth);

}  // namespace lm
