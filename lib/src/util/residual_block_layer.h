#pragma once
// "DepthwiseResidualBlock": the block that light face detectors repeat dozens of times,
//     y = max(0, skip(x) + pointwise(depthwise3x3(x)))
// with a 3 x 3 depthwise convolution of stride 1 or 2 and a 1 x 1 convolution to as many
// or more channels, each with an optional bias, computed a row at a time in one pass over
// the input. At stride 1 the skip is x itself; at stride 2 it is the maximum of each 2 x 2
// window of x; channels beyond the input's get no skip (zeros appended to it). OpenCV runs
// the block as three to six layers (the convolutions, the pooling and the zeros of the skip,
// the sum with its ReLU), each of which writes and reads a whole map: on a detector's large
// early maps that traffic and the per-layer start-up cost most of the forward time.
//
// Params: "stride" (1 or 2, default 1) and the depthwise convolution's zero pads "pad_t",
// "pad_b", "pad_l", "pad_r" (default 1 each); the output must have the skip's size. Blobs:
// the depthwise weights [C, 1, 3, 3], its bias [C], the pointwise weights [C', C, 1, 1]
// with C' >= C and its bias [C']. The IR reader builds this layer where it finds the
// pattern (ir_block_fusion.h); results equal OpenCV's layers' to float rounding.

#include <opencv2/dnn.hpp>

#include "util/own_layer.h"

#include "util/layer_window.h"

namespace lm {

class DepthwiseResidualBlockLayer : public OwnLayer<DepthwiseResidualBlockLayer> {
public:
    explicit DepthwiseResidualBlockLayer(const cv::dnn::LayerParams& params);
    ~DepthwiseResidualBlockLayer() override = default;

    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;

private:
    int mInChannels = 0;
    int mOutChannels = 0;
    LayerWindow mWindow;  // the depthwise convolution's
};

}  // namespace lm
