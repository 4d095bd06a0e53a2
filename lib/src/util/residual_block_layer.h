#pragma once
// "DepthwiseResidualBlock": the block that light face detectors repeat dozens of times,
//     y = max(0, x + pointwise(depthwise3x3(x)))
// with a 3 x 3 depthwise convolution (stride 1, one pixel of zeros around) and a 1 x 1
// convolution back to the input's channel count, each with an optional bias, computed in
// one pass over the input. OpenCV runs it as three layers (two convolutions, then the sum
// with its ReLU), each of which writes and reads a whole map: on a detector's large early
// maps that traffic and the per-layer start-up cost most of the forward time.
//
// Blobs: the depthwise weights [C, 1, 3, 3], its bias [C], the pointwise weights
// [C, C, 1, 1] and its bias [C]. The IR reader builds this layer where it finds the
// pattern (ir_block_fusion.h); results equal the three layers' to float rounding.

#include <opencv2/dnn.hpp>

namespace lm {

class DepthwiseResidualBlockLayer : public cv::dnn::Layer {
public:
    explicit DepthwiseResidualBlockLayer(const cv::dnn::LayerParams& params);
    ~DepthwiseResidualBlockLayer() override = default;

    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params);

    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    void forward(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs,
                 cv::OutputArrayOfArrays internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;

private:
    int mChannels = 0;
};

}  // namespace lm
