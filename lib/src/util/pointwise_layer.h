#pragma once
// "PointwiseConvolution": a 1 x 1 convolution of stride 1 or 2 without pads or groups, with an
// optional bias, the per-channel scaling after it (a Scale or BatchNorm that OpenCV offers it)
// folded into its weights, and the activation after it fused in. OpenCV runs its own
// convolutions with cv::parallel_for_, of which one runs in parallel at a time in the whole
// process: while the face estimators run side by side, all but one of them run their
// convolutions on one thread. This layer spreads its work over the analysis threads whatever
// else runs there (analysis_threads::parallelFor). Its multiply-adds (pointwise_kernel.h) sum
// tiles of 8 output channels by 32 pixels of a plane in vector registers, or a one-pixel
// plane as dot products, reading the weights where the network holds them.
//
// With "sum_input" it takes a second input of its output's shape and adds it to its sums
// before the activation; a scale after it would then scale that input too, so it takes in
// none.
//
// At stride 2 it sums over a copy of every other row and column of its input (an internal
// blob), so that the multiply-adds read whole tiles of a plane as at stride 1.
//
// Params: "num_output", "bias_term", "stride_h" and "stride_w" (equal, 1 or 2, default 1)
// and "sum_input" (default false). Blobs: the weights
// [C', C, 1, 1], then the bias [C'] when "bias_term" is true. The IR reader builds this layer
// for every such convolution that no block of its own takes in, and the sum after it into it
// where nothing else reads the convolution (ir_block_fusion.h).

#include <opencv2/dnn.hpp>

#include "util/own_layer.h"

namespace lm {

class PointwiseConvolutionLayer : public OwnLayerWithActivation<PointwiseConvolutionLayer> {
public:
    explicit PointwiseConvolutionLayer(const cv::dnn::LayerParams& params);
    ~PointwiseConvolutionLayer() override = default;

    // Takes in a per-channel scale and shift that follows the layer, as OpenCV's convolution
    // does; only before an activation is fused, and never with a second input.
    bool tryFuse(cv::Ptr<cv::dnn::Layer>& top) override;
    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;

private:
    void copyStrided(const cv::Mat& input, cv::Mat& strided) const;
    // Adds the second input to the sums, then runs the activation, over one tile's channels
    // [first, last) of one image's pixels [pixel, pixel + pixels).
    void finishTile(float* image, const float* addend, int plane, int first, int last, int pixel, int pixels) const;

    int mInChannels = 0;
    int mOutChannels = 0;
    int mStride = 1;
    bool mSumsInput = false;  // "sum_input"
    cv::Mat mWeights;         // [C', C, 1, 1]: the params' own until a scale is taken in
    cv::Mat mBias;            // [C'], zeros without a bias
};

}  // namespace lm
