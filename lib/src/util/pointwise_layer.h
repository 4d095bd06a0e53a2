#pragma once
// "PointwiseConvolution": a 1 x 1 convolution of stride 1 without pads or groups, with an
// optional bias, the per-channel scaling after it (a Scale or BatchNorm that OpenCV offers it)
// folded into its weights, and the activation after it fused in. OpenCV runs its own
// convolutions with cv::parallel_for_, of which one runs in parallel at a time in the whole
// process: while the face estimators run side by side, all but one of them run their
// convolutions on one thread. This layer spreads its work over the analysis threads whatever
// else runs there (analysis_threads::parallelFor). Its multiply-adds (pointwise_kernel.h) sum
// tiles of 8 output channels by 32 pixels of a plane in vector registers, or a one-pixel
// plane as dot products, reading the weights where the network holds them.
//
// Params: "num_output" and "bias_term". Blobs: the weights [C', C, 1, 1], then the bias [C']
// when "bias_term" is true. The IR reader builds this layer for every such convolution that
// no block of its own takes in.

#include <opencv2/dnn.hpp>

#include "util/own_layer.h"

namespace lm {

class PointwiseConvolutionLayer : public OwnLayerWithActivation<PointwiseConvolutionLayer> {
public:
    explicit PointwiseConvolutionLayer(const cv::dnn::LayerParams& params);
    ~PointwiseConvolutionLayer() override = default;

    // Takes in a per-channel scale and shift that follows the layer, as OpenCV's convolution
    // does; only before an activation is fused.
    bool tryFuse(cv::Ptr<cv::dnn::Layer>& top) override;
    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;

private:
    int mInChannels = 0;
    int mOutChannels = 0;
    cv::Mat mWeights;  // [C', C, 1, 1]: the params' own until a scale is taken in
    cv::Mat mBias;     // [C'], zeros without a bias
};

}  // namespace lm
