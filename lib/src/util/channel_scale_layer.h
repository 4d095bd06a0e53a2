#pragma once
// "ChannelScale": multiplies each plane of its first input by one value, taken from its
// second input (as a squeeze-excite block multiplies a [N, C, H, W] map by its [N, C, 1, 1]
// gains) or from its own weights, and adds its own bias if it has one (as a network scales
// its input image channel by channel). OpenCV's Scale layer, which the reader built for both
// before, runs on one thread: in the body detector its eleven gains took as long on eight
// cores as on one, and the face detector's input scaling a twentieth of its pass. Here the
// planes are spread over the threads.
//
// Params: "axis", the first axis of the first input that the gains span (0 for one gain per
// image and channel, 1 for one gain per channel shared by every image); the span ends where
// the counts match, and every axis after it forms the plane. "bias_term": blobs are the
// weights and then the bias. Without blobs the gains are the second input.

#include <opencv2/dnn.hpp>

#include "util/own_layer.h"

namespace lm {

class ChannelScaleLayer : public OwnLayer<ChannelScaleLayer> {
public:
    explicit ChannelScaleLayer(const cv::dnn::LayerParams& params);
    ~ChannelScaleLayer() override = default;

    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;

private:
    int mAxis = 1;
    bool mOwnWeights = false;
};

}  // namespace lm
