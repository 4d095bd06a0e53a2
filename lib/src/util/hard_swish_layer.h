#pragma once
// "VectorHardSwish": x * min(max(x / 6 + 1/2, 0), 1), the activation of MobileNet v3 (both
// body networks). OpenCV 4.6's HardSwish computes it one value at a time with a division and
// two branches on each value; fused after the body encoder's first convolution it made that
// layer take 1.46 ms a crop on one thread, against 0.25 with this one. Here the values of a
// run go through vector code, fused into the layer before as OpenCV's would be, or alone over
// the whole blob spread over the threads.
// Its values equal OpenCV's to float rounding (x / 6 is taken as x * (1 / 6)).

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include "util/own_layer.h"

namespace lm {

class VectorHardSwishLayer : public OwnLayer<VectorHardSwishLayer, cv::dnn::ActivationLayer> {
public:
    explicit VectorHardSwishLayer(const cv::dnn::LayerParams& params);
    ~VectorHardSwishLayer() override = default;

    // Channels [cn0, cn1) of `len` values each, `planeSize` apart, as a layer that took the
    // activation in hands them over.
    void forwardSlice(const float* src, float* dst, int len, size_t planeSize, int cn0, int cn1) const override;
    using cv::dnn::ActivationLayer::forwardSlice;

    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;
};

}  // namespace lm
