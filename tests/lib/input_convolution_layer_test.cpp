// The convolution over an image's few channels against a direct computation, over the
// windows, strides and pads the networks use, and with the activation OpenCV fuses into it.

#include <gtest/gtest.h>

#include <algorithm>

#include <opencv2/dnn.hpp>

#include "support/blobs.h"
#include "util/custom_layers.h"
#include "util/input_convolution_layer.h"

namespace {

// One convolution setup: the input shape, the output channels, a square kernel, one stride for
// both axes and four separate pads.
struct Case {
    const char* name;
    std::vector<int> input;  // N, C, H, W
    int outChannels, kernel, stride, padTop, padBottom, padLeft, padRight;
    bool bias;
};

// Reference convolution by plain loops accumulating in double, reading NCHW input and weights laid
// out as outChannels x inChannels x kernel x kernel.
cv::Mat directConvolution(const cv::Mat& input, const cv::Mat& weights, const cv::Mat& bias, const Case& c) {
    const int images = input.size[0], in = input.size[1], height = input.size[2], width = input.size[3];
    // The output size floors (padded side - kernel) / stride + 1; the face detector's entry gives
    // (24 + 3 - 5) / 2 + 1 = 12 rows and (70 + 3 - 5) / 2 + 1 = 35 columns.
    const int outHeight = (height + c.padTop + c.padBottom - c.kernel) / c.stride + 1;
    const int outWidth = (width + c.padLeft + c.padRight - c.kernel) / c.stride + 1;
    cv::Mat out({images, c.outChannels, outHeight, outWidth}, CV_32F);
    // The output is written in NCHW order as the loops run, so the loop nesting must follow that
    // layout.
    float* o = out.ptr<float>();
    for (int n = 0; n < images; ++n)
        for (int co = 0; co < c.outChannels; ++co)
            for (int oy = 0; oy < outHeight; ++oy)
                for (int ox = 0; ox < outWidth; ++ox) {
                    // An empty bias matrix means no bias term.
                    double sum = bias.empty() ? 0.0 : bias.ptr<float>()[co];
                    for (int ci = 0; ci < in; ++ci)
                        for (int ky = 0; ky < c.kernel; ++ky)
                            for (int kx = 0; kx < c.kernel; ++kx) {
                                const int y = oy * c.stride + ky - c.padTop, x = ox * c.stride + kx - c.padLeft;
                                // Taps that fall in the padding are skipped, which treats the pads
                                // as zeros.
                                if (y < 0 || y >= height || x < 0 || x >= width) continue;
                                sum += weights.ptr<float>()[((co * in + ci) * c.kernel + ky) * c.kernel + kx] *
                                       input.ptr<float>()[((n * in + ci) * height + y) * width + x];
                            }
                    *o++ = static_cast<float>(sum);
                }
    return out;
}

cv::dnn::LayerParams layerParams(const Case& c, const cv::Mat& weights, const cv::Mat& bias) {
    return lmtest::convolutionParams("InputConvolution",
                                     {c.kernel, c.stride, c.padTop, c.padBottom, c.padLeft, c.padRight}, c.outChannels,
                                     weights, bias);
}

struct Weights {
    cv::Mat weights, bias;
};

Weights weightsFor(const Case& c) {
    // The weights are outChannels x input channels x kernel x kernel; the bias is 1 x outChannels,
    // or an empty Mat when the case has none.
    return {lmtest::randomBlob({c.outChannels, c.input[1], c.kernel, c.kernel}, 7),
            c.bias ? lmtest::randomBlob({1, c.outChannels}, 9) : cv::Mat()};
}

TEST(InputConvolution, EqualsTheDirectComputationForEveryWindowStrideAndPad) {
    const Case cases[] = {
        {"a face detector's entry: 5x5, stride 2, pads after (same_upper)", {1, 3, 24, 70}, 24, 5, 2, 1, 2, 1, 2, true},
        {"3x3, stride 2, a pixel of zeros around, odd sides", {1, 3, 13, 9}, 16, 3, 2, 1, 1, 1, 1, true},
        {"grey 3x3, stride 1, no pads, 6 output channels", {1, 1, 10, 40}, 6, 3, 1, 0, 0, 0, 0, false},
        {"7x7, stride 2, a batch of two", {2, 2, 15, 17}, 5, 7, 2, 3, 3, 3, 3, true},
        {"4 channels, 3x3 on one pixel", {1, 4, 1, 1}, 3, 3, 1, 1, 1, 1, 1, true},
        {"stride 2 on a column one pixel wide, pads after", {1, 3, 5, 1}, 8, 3, 2, 0, 1, 0, 1, true},
    };
    // Registers the custom layer types so the net can create a layer of type InputConvolution.
    lm::registerCustomLayers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat input = lmtest::randomBlob(c.input, 5);
        const Weights w = weightsFor(c);
        cv::dnn::LayerParams params = layerParams(c, w.weights, w.bias);
        cv::dnn::Net net;
        net.addLayerToPrev(params.name, params.type, params);
        net.setInput(input);
        // A one-layer net on the random input must match the loops up to rounding.
        lmtest::expectEqualToRounding(net.forward(), directConvolution(input, w.weights, w.bias, c));
    }
}

TEST(InputConvolution, AppliesTheActivationOpenCvFusesIntoIt) {
    lm::registerCustomLayers();
    const Case c{"", {1, 3, 12, 20}, 8, 3, 2, 0, 1, 0, 1, true};
    const cv::Mat input = lmtest::randomBlob(c.input, 3);
    const Weights w = weightsFor(c);
    cv::dnn::LayerParams params = layerParams(c, w.weights, w.bias);
    cv::dnn::Net net;
    net.addLayerToPrev(params.name, params.type, params);
    cv::dnn::LayerParams relu;
    net.addLayerToPrev("relu", "ReLU", relu);
    net.setInput(input);
    const cv::Mat out = net.forward();
    std::vector<double> timings;
    // When the ReLU is fused into the convolution, the profile gives the last layer no time of its
    // own.
    net.getPerfProfile(timings);
    EXPECT_EQ(timings.back(), 0.0) << "the ReLU ran as a layer of its own";
    cv::Mat expected = directConvolution(input, w.weights, w.bias, c);
    // The expected output is the reference with negatives clamped to zero.
    expected = cv::max(expected, 0.0);
    lmtest::expectEqualToRounding(out, expected);
}

TEST(InputConvolution, RefusesParamsOutsideItsRange) {
    const Case c{"", {1, 3, 8, 8}, 4, 3, 1, 1, 1, 1, 1, true};
    const Weights w = weightsFor(c);
    cv::dnn::LayerParams strideThree = layerParams(c, w.weights, w.bias);
    // Each of these params is out of range: stride 3, a left pad of 3 as wide as the 3x3 window,
    // and five input channels. Each makes construction throw cv::Exception.
    strideThree.set("stride", 3);
    EXPECT_THROW(lm::InputConvolutionLayer{strideThree}, cv::Exception);
    cv::dnn::LayerParams padAsWideAsTheWindow = layerParams(c, w.weights, w.bias);
    padAsWideAsTheWindow.set("pad_l", 3);
    EXPECT_THROW(lm::InputConvolutionLayer{padAsWideAsTheWindow}, cv::Exception);
    const Case many{"", {1, 5, 8, 8}, 4, 3, 1, 1, 1, 1, 1, true};
    const Weights manyWeights = weightsFor(many);
    cv::dnn::LayerParams fiveChannels = layerParams(many, manyWeights.weights, manyWeights.bias);
    EXPECT_THROW(lm::InputConvolutionLayer{fiveChannels}, cv::Exception);
}

}  // namespace
