#pragma once
// "ScoredDetectionOutput": OpenCV's DetectionOutput for the detectors' one-class case, with
// the same output to the bit, that decodes only the boxes whose score passes the confidence
// threshold. OpenCV's layer first copies every prior, variance and prediction into
// per-box objects (a heap vector per prior) and decodes every box, on one thread: for the
// face detector's 5,280 priors and the body detector's 5,632 cells that took 0.7 to 0.8 ms a
// pass, where a handful of boxes pass the threshold.
//
// Params as OpenCV's layer: "num_classes" (2), "background_label_id" (0), "share_location"
// (true), "variance_encoded_in_target" (false), "code_type" ("CORNER" or "CENTER_SIZE"),
// "confidence_threshold", "nms_threshold", "top_k", "keep_top_k"; boxes normalised, not
// clipped, not transposed. supports() tells whether a set of params is such a case; the
// reader builds OpenCV's layer for any other. Inputs: locations [N, P * 4], scores
// [N, P * 2], priors [1, 2, P * 4] (boxes, then variances). Output [1, 1, N * keep_top_k, 7]:
// (image, label, score, x1, y1, x2, y2) rows, best first per image, zeros after.
//
// The instance reports the type "DetectionOutput", which cv::dnn::DetectionModel looks for
// in the network's last layer to read its output.

#include <opencv2/dnn.hpp>

#include "util/own_layer.h"

namespace lm {

class ScoredDetectionOutputLayer : public OwnLayer<ScoredDetectionOutputLayer> {
public:
    static bool supports(const cv::dnn::LayerParams& params);

    explicit ScoredDetectionOutputLayer(const cv::dnn::LayerParams& params);
    ~ScoredDetectionOutputLayer() override = default;

    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;

private:
    bool mCenterSize = false;  // else CORNER
    float mConfidenceThreshold = 0.0f;
    float mNmsThreshold = 0.0f;
    int mTopK = -1;
    int mKeepTopK = -1;
};

}  // namespace lm
