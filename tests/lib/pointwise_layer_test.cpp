// The 1 x 1 convolution against a direct computation, over the plane sizes and channel counts
// its tiles cut unevenly, and with what OpenCV fuses into a convolution: the per-channel
// scaling after it and one activation.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <opencv2/dnn.hpp>

#include "support/blobs.h"
#include "util/custom_layers.h"
#include "util/pointwise_layer.h"

namespace {

struct Case {
    const char* name;
    std::vector<int> input;  // N, C, H, W
    int outChannels;
    bool bias;
    int stride = 1;
};

// Sums in double, per output channel: bias + weights . input, at every `stride`-th row and
// column of the input.
cv::Mat directPointwise(const cv::Mat& input, const cv::Mat& weights, const cv::Mat& bias, int outChannels,
                        int stride = 1) {
    const int images = input.size[0], in = input.size[1], height = input.size[2], width = input.size[3];
    const int outHeight = (height - 1) / stride + 1, outWidth = (width - 1) / stride + 1;
    cv::Mat out({images, outChannels, outHeight, outWidth}, CV_32F);
    for (int n = 0; n < images; ++n)
        for (int co = 0; co < outChannels; ++co)
            for (int y = 0; y < outHeight; ++y)
                for (int x = 0; x < outWidth; ++x) {
                    double sum = bias.empty() ? 0.0 : bias.ptr<float>()[co];
                    for (int ci = 0; ci < in; ++ci)
                        sum += static_cast<double>(weights.ptr<float>()[co * in + ci]) *
                               input.ptr<float>()[((n * in + ci) * height + y * stride) * width + x * stride];
                    out.ptr<float>()[((n * outChannels + co) * outHeight + y) * outWidth + x] = static_cast<float>(sum);
                }
    return out;
}

// directPointwise, each value then replaced by after(value, its channel, its index in the blob).
template <class After>
cv::Mat directPointwiseThen(const cv::Mat& input, const cv::Mat& weights, const cv::Mat& bias, int outChannels,
                            const After& after) {
    cv::Mat out = directPointwise(input, weights, bias, outChannels);
    const int plane = input.size[2] * input.size[3];
    for (int n = 0; n < input.size[0]; ++n)
        for (int c = 0; c < outChannels; ++c)
            for (int p = 0; p < plane; ++p) {
                const int at = (n * outChannels + c) * plane + p;
                float& v = out.ptr<float>()[at];
                v = after(v, c, at);
            }
    return out;
}

cv::dnn::LayerParams pointwiseParams(int outChannels, const cv::Mat& weights, const cv::Mat& bias, int stride = 1) {
    cv::dnn::LayerParams p;
    p.name = "pointwise";
    p.type = "PointwiseConvolution";
    p.set("num_output", outChannels);
    p.set("bias_term", !bias.empty());
    p.set("stride_h", stride);
    p.set("stride_w", stride);
    p.blobs.push_back(weights);
    if (!bias.empty()) p.blobs.push_back(bias);
    return p;
}

TEST(PointwiseConvolution, EqualsTheDirectComputationOverWholeAndPartialTiles) {
    const Case cases[] = {
        {"one pixel, as a squeeze-excite gain", {1, 24, 1, 1}, 72, true},
        {"one pixel over a batch, input channels past whole vectors", {2, 243, 1, 1}, 61, true},
        {"a plane of one whole tile of 32 pixels", {1, 16, 8, 4}, 8, true},
        {"a plane ending in a partial tile, channels not a multiple of 8", {2, 13, 7, 7}, 13, false},
        {"a plane of 31 pixels: every shorter tile length in turn", {2, 9, 31, 1}, 11, true},
        {"a plane one pixel past a whole tile: its last tile begins 31 pixels back", {2, 10, 33, 1}, 9, true},
        {"a batch of three, many input channels, several tiles", {3, 100, 9, 11}, 40, true},
        {"stride 2 on even sides: 56 x 56 to 28 x 28", {2, 8, 56, 56}, 16, true, 2},
        {"stride 2 on odd sides: 29 x 29 to 15 x 15", {1, 5, 29, 29}, 9, false, 2},
    };
    lm::registerCustomLayers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat input = lmtest::randomBlob(c.input, 5);
        const cv::Mat weights = lmtest::randomBlob({c.outChannels, c.input[1], 1, 1}, 7);
        const cv::Mat bias = c.bias ? lmtest::randomBlob({1, c.outChannels}, 9) : cv::Mat();
        lmtest::expectEqualToRounding(
            lmtest::forwardOneLayer(pointwiseParams(c.outChannels, weights, bias, c.stride), input),
            directPointwise(input, weights, bias, c.outChannels, c.stride));
    }
}

// A hard sigmoid after a squeeze-excite convolution, as MobileNet v3 writes it: a per-channel
// scale, then ReLU6, then a Power of 1/6. OpenCV offers the layer the scale, then each
// activation in turn; the layer takes the scale and the first activation only, and the Power
// runs as a layer of its own.
TEST(PointwiseConvolution, TakesInTheScaleAndOneActivationAsOpenCvsConvolutionDoes) {
    lm::registerCustomLayers();
    const int in = 10, out = 12;
    const cv::Mat input = lmtest::randomBlob({2, in, 5, 6}, 3, 4.0f);
    const cv::Mat weights = lmtest::randomBlob({out, in, 1, 1}, 4);
    const cv::Mat bias = lmtest::randomBlob({1, out}, 6);
    const cv::Mat gains = lmtest::randomBlob({1, out}, 8, 2.0f);
    const cv::Mat shifts = lmtest::randomBlob({1, out}, 10);

    cv::dnn::Net net;
    cv::dnn::LayerParams conv = pointwiseParams(out, weights, bias);
    net.addLayerToPrev(conv.name, conv.type, conv);
    cv::dnn::LayerParams scale;
    scale.set("bias_term", true);
    scale.blobs = {gains, shifts};
    net.addLayerToPrev("scale", "Scale", scale);
    cv::dnn::LayerParams relu6;
    relu6.set("min_value", 0.0f);
    relu6.set("max_value", 6.0f);
    net.addLayerToPrev("relu6", "ReLU6", relu6);
    cv::dnn::LayerParams power;
    power.set("scale", 1.0f / 6.0f);
    net.addLayerToPrev("power", "Power", power);
    net.setInput(input);
    const cv::Mat result = net.forward().clone();

    const cv::Mat expected = directPointwiseThen(input, weights, bias, out, [&](float v, int c, int) {
        return std::min(std::max(v * gains.ptr<float>()[c] + shifts.ptr<float>()[c], 0.0f), 6.0f) / 6.0f;
    });
    lmtest::expectEqualToRounding(result, expected);
    std::vector<double> timings;
    net.getPerfProfile(timings);
    ASSERT_EQ(timings.size(), 4u);
    EXPECT_EQ(timings[1], 0.0) << "the scale ran as a layer of its own";
    EXPECT_EQ(timings[2], 0.0) << "the ReLU6 ran as a layer of its own";
}

// With a second input added to its sums, a scale after the layer must scale that input too,
// so the layer leaves it to run on its own, while the activation after the scale still runs
// after the sum.
TEST(PointwiseConvolution, AddsItsSecondInputBeforeAScaleAndTheActivationAfterIt) {
    lm::registerCustomLayers();
    const int in = 9, out = 11;
    const cv::Mat input = lmtest::randomBlob({2, in, 7, 7}, 13, 4.0f);
    const cv::Mat addend = lmtest::randomBlob({2, out, 7, 7}, 14, 4.0f);
    const cv::Mat weights = lmtest::randomBlob({out, in, 1, 1}, 15);
    const cv::Mat bias = lmtest::randomBlob({1, out}, 16);
    const cv::Mat gains = lmtest::randomBlob({1, out}, 17, 2.0f);

    cv::dnn::Net net;
    net.setInputsNames({"x", "addend"});
    cv::dnn::LayerParams conv = pointwiseParams(out, weights, bias);
    conv.set("sum_input", true);
    const int convId = net.addLayer(conv.name, conv.type, conv);
    net.connect(0, 0, convId, 0);
    net.connect(0, 1, convId, 1);
    cv::dnn::LayerParams scale;
    scale.blobs = {gains};
    net.addLayerToPrev("scale", "Scale", scale);
    cv::dnn::LayerParams relu;
    net.addLayerToPrev("relu", "ReLU", relu);
    net.setInput(input, "x");
    net.setInput(addend, "addend");
    const cv::Mat result = net.forward().clone();

    const cv::Mat expected = directPointwiseThen(input, weights, bias, out, [&](float v, int c, int at) {
        return std::max((v + addend.ptr<float>()[at]) * gains.ptr<float>()[c], 0.0f);
    });
    lmtest::expectEqualToRounding(result, expected);
}

TEST(PointwiseConvolution, RefusesWeightsOfAWiderWindow) {
    const cv::Mat weights = lmtest::randomBlob({4, 3, 3, 3}, 7);
    EXPECT_THROW(lm::PointwiseConvolutionLayer{pointwiseParams(4, weights, cv::Mat())}, cv::Exception);
}

}  // namespace
