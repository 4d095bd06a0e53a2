#pragma once
// Random blobs, the params of a convolution layer, a one-layer net's output and the
// comparison the tests of the project's own dnn layers share: a layer equals its reference to
// float rounding (1e-5 of the largest reference value, at least 1).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

namespace lmtest {

inline cv::Mat randomBlob(const std::vector<int>& shape, uint64_t seed, float range = 1.0f) {
    cv::Mat m(static_cast<int>(shape.size()), shape.data(), CV_32F);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, -range, range);
    return m;
}

// A convolution window: square kernel, one stride, zero pads on each side.
struct ConvolutionWindow {
    int kernel, stride, padTop, padBottom, padLeft, padRight;
};

// Params of one of the project's convolution layers ("DepthwiseConvolution",
// "InputConvolution"): its window, output channels, weights and (unless empty) bias.
inline cv::dnn::LayerParams convolutionParams(const char* type, const ConvolutionWindow& w, int outChannels,
                                              const cv::Mat& weights, const cv::Mat& bias) {
    cv::dnn::LayerParams p;
    p.name = "conv";
    p.type = type;
    p.set("kernel_size", w.kernel);
    p.set("stride", w.stride);
    p.set("pad_t", w.padTop);
    p.set("pad_b", w.padBottom);
    p.set("pad_l", w.padLeft);
    p.set("pad_r", w.padRight);
    p.set("num_output", outChannels);
    p.set("bias_term", !bias.empty());
    p.blobs.push_back(weights);
    if (!bias.empty()) p.blobs.push_back(bias);
    return p;
}

// The output of a net of one layer (`params` names its type) fed by `input`, copied out of
// the net.
inline cv::Mat forwardOneLayer(const cv::dnn::LayerParams& params, const cv::Mat& input) {
    cv::dnn::Net net;
    cv::dnn::LayerParams copy = params;
    net.addLayerToPrev(copy.name, copy.type, copy);
    net.setInput(input);
    return net.forward().clone();
}

inline void expectEqualToRounding(const cv::Mat& actual, const cv::Mat& expected) {
    ASSERT_EQ(std::vector<int>(actual.size.p, actual.size.p + actual.dims),
              std::vector<int>(expected.size.p, expected.size.p + expected.dims));
    EXPECT_LE(cv::norm(actual, expected, cv::NORM_INF), 1e-5 * std::max(1.0, cv::norm(expected, cv::NORM_INF)));
}

}  // namespace lmtest
