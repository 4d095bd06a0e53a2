#pragma once
// "DepthwiseConvolution": a convolution with one filter per channel (as many groups as
// channels, one output channel each), square windows, any stride and zero pads on each
// side, with an optional bias and the activation after it fused in. OpenCV 4.6 runs such a
// layer plane by plane with little vector code and hardly any gain from threads (a 5 x 5
// window on eight threads is slower than on one), while depthwise layers hold a third to a
// half of the forward time of the face estimators and the body networks. Here every plane
// is copied once into a zero-padded buffer and each output row is a short sum of shifted
// rows, compiled for the processor's widest vectors; planes are spread over the threads.
//
// Params: "kernel_size", "stride", "pad_t", "pad_b", "pad_l", "pad_r", "num_output" (the
// channels), "bias_term" and "relu_input" (the input's negative values read as zeros: a ReLU
// that only this layer reads, taken in while each plane is copied). Blobs: the weights
// [C, 1, K, K], then the bias [C] when "bias_term" is true. The IR reader builds this layer
// for every such convolution.

#include <opencv2/dnn.hpp>

#include <opencv2/dnn/all_layers.hpp>
#include "util/own_layer.h"

#include "util/layer_window.h"

namespace lm {

class DepthwiseConvolutionLayer : public OwnLayerWithActivation<DepthwiseConvolutionLayer> {
public:
    explicit DepthwiseConvolutionLayer(const cv::dnn::LayerParams& params);
    ~DepthwiseConvolutionLayer() override = default;

    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;

private:
    int mChannels = 0;
    LayerWindow mWindow;
    bool mReluInput = false;
};

}  // namespace lm
