#pragma once
// The project's own dnn layer types. "ImageStandardization" scales its one input blob to
// zero mean and at most unit standard deviation over all of its elements. "ZeroPad" adds
// rows and columns of zeros around each plane of an NCHW blob: OpenCV's own Padding layer
// does the same on one thread, over the whole output twice, and took a tenth of a face
// detector's pass on eight cores. "DepthwiseConvolution" is in depthwise_layer.h,
// "DepthwiseResidualBlock" in residual_block_layer.h, "DepthwiseResidualChain" in
// residual_chain_layer.h, "InputConvolution" in
// input_convolution_layer.h, "BilinearResize" in resize_layer.h, "ChannelScale" in
// channel_scale_layer.h, "ScoredDetectionOutput" in detection_output_layer.h, "VectorHardSwish"
// in hard_swish_layer.h.

#include <opencv2/dnn.hpp>

#include "util/own_layer.h"

namespace lm {

class ImageStandardizationLayer : public OwnLayer<ImageStandardizationLayer> {
public:
    explicit ImageStandardizationLayer(const cv::dnn::LayerParams& params);
    ~ImageStandardizationLayer() override = default;

    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;
};

class ZeroPadLayer : public OwnLayer<ZeroPadLayer> {
public:
    // Reads the ints "pad_t", "pad_b", "pad_l" and "pad_r" (rows above and below, columns
    // left and right; absent ones are 0).
    explicit ZeroPadLayer(const cv::dnn::LayerParams& params);
    ~ZeroPadLayer() override = default;

    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;

private:
    int mTop = 0, mBottom = 0, mLeft = 0, mRight = 0;
};

// Registers the types with OpenCV's layer factory, once however often it is called: the
// library calls it at load, and the IR reader before it builds a network, for programs
// that link the reader alone.
void registerCustomLayers();

}  // namespace lm
