#pragma once
// What the project's own convolution layers share: their window (a square kernel, one stride
// for both axes and zero pads on each side) as their params give it and the output shape it
// makes, the checks of their one NCHW float input, and how finely a layer's rows or planes
// are cut for the threads.

#include <opencv2/dnn.hpp>

namespace lm {

struct LayerWindow {
    int kernel = 0;
    int stride = 1;
    int padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;

    // "kernel_size", "stride" (default 1) and "pad_t", "pad_b", "pad_l", "pad_r" (each
    // `defaultPad` when absent); a kernel of `defaultKernel` when "kernel_size" is absent.
    static LayerWindow fromParams(const cv::dnn::LayerParams& params, int defaultKernel = 0, int defaultPad = 0);

    // [N, channels, H', W'] of an input [N, C, H, W]; both sides must come out positive.
    cv::dnn::MatShape outputShape(const cv::dnn::MatShape& input, int channels) const;
};

// One input of 4 axes with `channels` channels (getMemoryShapes).
void requireOneNchwInput(const std::vector<cv::dnn::MatShape>& inputs, int channels);

// Continuous float blobs in and out (forward).
void requireContinuousFloats(const cv::Mat& input, const cv::Mat& output);

// How many stripes analysis_threads::parallelFor cuts `units` rows or planes into so that each holds
// about `workPerStripe` multiply-adds of `work`: small layers stay on few threads.
double stripesFor(double work, double workPerStripe, int units);

}  // namespace lm
