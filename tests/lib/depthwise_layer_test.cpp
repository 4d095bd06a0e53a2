// The project's depthwise convolution against a direct computation, over the windows,
// strides and pads the networks use, and with the activation OpenCV fuses into it.

#include <gtest/gtest.h>

#include <algorithm>

#include <opencv2/dnn.hpp>

#include "support/blobs.h"
#include "util/custom_layers.h"
#include "util/depthwise_layer.h"

namespace {

// One layer configuration: input shape, square kernel side, stride, the four pads, and whether a
// per-channel bias blob is given.
struct Case {
    const char* name;
    std::vector<int> input;  // N, C, H, W
    int kernel, stride, padTop, padBottom, padLeft, padRight;
    bool bias;
};

// Output size with floor division; e.g. 8 rows, pads 0 and 1, kernel 3 and stride 2 give
// (8+0+1-3)/2+1 = 4.
int outputSide(int in, int padBefore, int padAfter, const Case& c) {
    return (in + padBefore + padAfter - c.kernel) / c.stride + 1;
}

// Reference depthwise convolution: each output channel convolves only its own input channel,
// summed in double starting from the bias, and taps that land in the pads are skipped as zeros.
cv::Mat directConvolution(const cv::Mat& input, const cv::Mat& weights, const cv::Mat& bias, const Case& c) {
    const int images = input.size[0], channels = input.size[1], height = input.size[2], width = input.size[3];
    const int outHeight = outputSide(height, c.padTop, c.padBottom, c),
              outWidth = outputSide(width, c.padLeft, c.padRight, c);
    cv::Mat out({images, channels, outHeight, outWidth}, CV_32F);
    for (int n = 0; n < images; ++n)
        for (int ch = 0; ch < channels; ++ch)
            for (int oy = 0; oy < outHeight; ++oy)
                for (int ox = 0; ox < outWidth; ++ox) {
                    double sum = bias.empty() ? 0.0 : bias.ptr<float>()[ch];
                    for (int ky = 0; ky < c.kernel; ++ky)
                        for (int kx = 0; kx < c.kernel; ++kx) {
                            // Maps an output position and tap back to the input; e.g. oy 0, ky 0
                            // with padTop 1 gives y = -1, a pad row that is skipped.
                            const int y = oy * c.stride + ky - c.padTop, x = ox * c.stride + kx - c.padLeft;
                            if (y < 0 || y >= height || x < 0 || x >= width) continue;
                            // Weights are laid out C x 1 x K x K, so channel ch's taps start at
                            // ch*K*K; input and output are indexed as NCHW.
                            sum += weights.ptr<float>()[(ch * c.kernel + ky) * c.kernel + kx] *
                                   input.ptr<float>()[((n * channels + ch) * height + y) * width + x];
                        }
                    out.ptr<float>()[((n * channels + ch) * outHeight + oy) * outWidth + ox] = static_cast<float>(sum);
                }
    return out;
}

// Passes the input's channel count along with the window, stride and pads to the shared
// convolution-params helper.
cv::dnn::LayerParams layerParams(const Case& c, const cv::Mat& weights, const cv::Mat& bias) {
    return lmtest::convolutionParams("DepthwiseConvolution",
                                     {c.kernel, c.stride, c.padTop, c.padBottom, c.padLeft, c.padRight}, c.input[1],
                                     weights, bias);
}

TEST(DepthwiseConvolution, EqualsTheDirectComputationForEveryWindowStrideAndPad) {
    const Case cases[] = {
        {"3x3, same size, with bias", {1, 8, 9, 11}, 3, 1, 1, 1, 1, 1, true},
        {"3x3, stride 2, pads after only (same_upper)", {1, 6, 8, 10}, 3, 2, 0, 1, 0, 1, false},
        {"3x3, stride 2, odd sides", {1, 5, 9, 7}, 3, 2, 1, 1, 1, 1, true},
        {"5x5, same size, a batch of two", {2, 4, 12, 13}, 5, 1, 2, 2, 2, 2, true},
        {"5x5, stride 2, asymmetric", {1, 3, 11, 12}, 5, 2, 1, 2, 2, 1, false},
        {"7x7, stride 3, no pads", {1, 2, 15, 16}, 7, 3, 0, 0, 0, 0, true},
        {"3x3 on one pixel", {1, 4, 1, 1}, 3, 1, 1, 1, 1, 1, true},
        {"3x3 on one row of 33", {1, 12, 1, 33}, 3, 1, 1, 1, 1, 1, false},
        {"3x3, stride 1, no pads: a 7 x 7 plane shrinks to 5 x 5", {2, 3, 7, 7}, 3, 1, 0, 0, 0, 0, true},
        {"5x5, stride 1, every pad different", {1, 2, 6, 9}, 5, 1, 0, 2, 1, 3, false},
    };
    // The DepthwiseConvolution type must be registered before forwardOneLayer builds a net that
    // names it.
    lm::registerCustomLayers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat input = lmtest::randomBlob(c.input, 5);
        const cv::Mat weights = lmtest::randomBlob({c.input[1], 1, c.kernel, c.kernel}, 7);
        // The bias is 1 x C when present; otherwise it is an empty Mat, which directConvolution
        // treats as zero.
        const cv::Mat bias = c.bias ? lmtest::randomBlob({1, c.input[1]}, 9) : cv::Mat();
        lmtest::expectEqualToRounding(lmtest::forwardOneLayer(layerParams(c, weights, bias), input),
                                      directConvolution(input, weights, bias, c));
    }
}

// A 3 x 3 depthwise convolution of six channels in a net of its own, and the input it runs
// on, for the activations that OpenCV hands it from the layers added after it.
struct ConvolutionBeforeActivations {
    // c must stay declared before input, since members are initialised in declaration order and
    // input reads c.input.
    Case c{"", {1, 6, 10, 12}, 3, 1, 1, 1, 1, 1, true};
    // Scaling by 4 widens the spread of the convolution's outputs, so more of them fall where the
    // clamps that follow cut.
    cv::Mat input = lmtest::randomBlob(c.input, 3) * 4;
    cv::Mat weights = lmtest::randomBlob({6, 1, 3, 3}, 4);
    cv::Mat bias = lmtest::randomBlob({1, 6}, 5);
    cv::dnn::Net net;

    ConvolutionBeforeActivations() {
        lm::registerCustomLayers();
        cv::dnn::LayerParams params = layerParams(c, weights, bias);
        net.addLayerToPrev(params.name, params.type, params);
    }
    // The plain convolution without any activation; each test applies its expected activation to
    // this.
    cv::Mat direct() const { return directConvolution(input, weights, bias, c); }
};

TEST(DepthwiseConvolution, AppliesTheActivationOpenCvFusesIntoIt) {
    ConvolutionBeforeActivations conv;
    cv::dnn::LayerParams clamp;
    clamp.set("min_value", 0.0);
    clamp.set("max_value", 1.0);
    conv.net.addLayerToPrev("clamp", "ReLU6", clamp);
    conv.net.setInput(conv.input);
    const cv::Mat out = conv.net.forward();
    // OpenCV handed the clamp to the convolution: it runs as part of that layer.
    std::vector<double> timings;
    // getPerfProfile fills one timing per layer; the last is the clamp's, and 0 there means it did
    // no work of its own.
    EXPECT_GT(conv.net.getPerfProfile(timings), 0);
    EXPECT_EQ(timings.back(), 0.0) << "the clamp ran as a layer of its own";

    cv::Mat expected = conv.direct();
    // A ReLU6 with min 0 and max 1 clamps each value to [0, 1].
    cv::min(cv::max(expected, 0.0), 1.0, expected);
    lmtest::expectEqualToRounding(out, expected);
}

// MobileNet v3's hard sigmoid is a ReLU6 and then a Power of 1/6: OpenCV offers the layer
// before them each activation in turn, and the layer keeps the first, as OpenCV's
// convolution does, so that the Power runs as a layer of its own.
TEST(DepthwiseConvolution, KeepsTheFirstOfTwoActivationsOpenCvOffersIt) {
    ConvolutionBeforeActivations conv;
    cv::dnn::LayerParams relu6;
    relu6.set("min_value", 0.0);
    relu6.set("max_value", 6.0);
    conv.net.addLayerToPrev("relu6", "ReLU6", relu6);
    cv::dnn::LayerParams sixth;
    sixth.set("scale", 1.0 / 6.0);
    conv.net.addLayerToPrev("sixth", "Power", sixth);
    conv.net.setInput(conv.input);
    const cv::Mat out = conv.net.forward();

    // The reference clamps to [0, 6] and then applies the Power layer's scale of 1/6; e.g. a
    // convolution output of 9 becomes 6 and then 1.
    cv::Mat expected = conv.direct();
    cv::min(cv::max(expected, 0.0), 6.0, expected);
    expected /= 6.0;
    lmtest::expectEqualToRounding(out, expected);
}

TEST(DepthwiseConvolution, ReadsItsInputThroughAReluWhenAskedAndLeavesTheInputAsItWas) {
    lm::registerCustomLayers();
    // Stride 2 with pads of 1 turns 9 x 10 planes into 5 x 5: (9+2-3)/2+1 = 5 and (10+2-3)/2+1 =
    // 5.
    const Case c{"", {2, 5, 9, 10}, 3, 2, 1, 1, 1, 1, true};
    const cv::Mat input = lmtest::randomBlob(c.input, 11);  // about half of it negative
    const cv::Mat before = input.clone();
    const cv::Mat weights = lmtest::randomBlob({5, 1, 3, 3}, 12), bias = lmtest::randomBlob({1, 5}, 13);
    cv::dnn::LayerParams params = layerParams(c, weights, bias);
    params.set("relu_input", true);
    const cv::Mat out = lmtest::forwardOneLayer(params, input);

    // With relu_input set, the reference convolves max(input, 0), so negative inputs contribute
    // nothing.
    lmtest::expectEqualToRounding(out, directConvolution(cv::max(input, 0.0), weights, bias, c));
    // before is a deep copy taken ahead of the run, so any write into input shows up here.
    EXPECT_EQ(cv::norm(input, before, cv::NORM_INF), 0.0) << "the layer wrote into its input, which others read";
}

TEST(DepthwiseConvolution, RefusesParamsThatDoNotDescribeOne) {
    const Case c{"", {1, 4, 5, 5}, 3, 1, 1, 1, 1, 1, true};
    const cv::Mat weights = lmtest::randomBlob({4, 1, 3, 3}, 1), bias = lmtest::randomBlob({1, 4}, 2);
    // Each of the three must throw from the constructor: the last blob removed, num_output 5
    // against four weight filters, and a negative left pad.
    cv::dnn::LayerParams missingBias = layerParams(c, weights, bias);
    missingBias.blobs.pop_back();
    EXPECT_THROW(lm::DepthwiseConvolutionLayer{missingBias}, cv::Exception);
    cv::dnn::LayerParams wrongChannels = layerParams(c, weights, bias);
    wrongChannels.set("num_output", 5);
    EXPECT_THROW(lm::DepthwiseConvolutionLayer{wrongChannels}, cv::Exception);
    cv::dnn::LayerParams negativePad = layerParams(c, weights, bias);
    negativePad.set("pad_l", -1);
    EXPECT_THROW(lm::DepthwiseConvolutionLayer{negativePad}, cv::Exception);
}

}  // namespace
