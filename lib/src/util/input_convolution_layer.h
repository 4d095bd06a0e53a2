#pragma once
// "InputConvolution": a convolution over a few input channels (at most 4: the image at a
// network's entry), square windows of stride 1 or 2, any zero pads on each side, with an
// optional bias and the activation after it fused in. OpenCV 4.6 unrolls such a layer's
// windows into a matrix of mostly padding and runs the first layer of the face detector,
// 5 x 5 over three channels at stride 2, at a fifth of its pass on one thread. Here each
// output row is a sum over the window's taps of the input rows split into their even and odd
// columns, accumulated in tiles of 8 output channels by 32 pixels that stay in vector
// registers; rows are spread over the threads.
//
// Params: "kernel_size", "stride", "pad_t", "pad_b", "pad_l", "pad_r", "num_output" and
// "bias_term". Blobs: the weights [C', C, K, K], then the bias [C'] when "bias_term" is
// true. The IR reader builds this layer for every such convolution.

#include <opencv2/dnn.hpp>

#include <opencv2/dnn/all_layers.hpp>
#include "util/own_layer.h"

#include "util/layer_window.h"

namespace lm {

class InputConvolutionLayer : public OwnLayerWithActivation<InputConvolutionLayer> {
public:
    static constexpr int MAX_INPUT_CHANNELS = 4;
    static constexpr int MAX_KERNEL = 7;

    explicit InputConvolutionLayer(const cv::dnn::LayerParams& params);
    ~InputConvolutionLayer() override = default;

    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;

private:
    int mInChannels = 0;
    int mOutChannels = 0;
    LayerWindow mWindow;
    cv::Mat mBias;         // [C'] padded to whole tiles, zeros without a bias
    cv::Mat mWeightTiles;  // the weights in the order the row loop reads them
};

}  // namespace lm
