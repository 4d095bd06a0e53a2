/*
 * Reads a convolution window from layer params, checking that the kernel and stride are positive
 * and every pad is non-negative, and derives the NCHW output shape from it. Also holds the input
 * checks that the project's layers share, and the stripe count they pass to
 * analysis_threads::parallelFor.
 */
#include "util/layer_window.h"

#include <algorithm>
#include <cmath>

namespace lm {

LayerWindow LayerWindow::fromParams(const cv::dnn::LayerParams& params, int defaultKernel, int defaultPad) {
    LayerWindow w;
    w.kernel = params.get<int>("kernel_size", defaultKernel);
    w.stride = params.get<int>("stride", 1);
    w.padTop = params.get<int>("pad_t", defaultPad);
    w.padBottom = params.get<int>("pad_b", defaultPad);
    w.padLeft = params.get<int>("pad_l", defaultPad);
    w.padRight = params.get<int>("pad_r", defaultPad);
    CV_Assert(w.kernel > 0 && w.stride > 0);
    for (const int pad : {w.padTop, w.padBottom, w.padLeft, w.padRight}) CV_Assert(pad >= 0);
    return w;
}

cv::dnn::MatShape LayerWindow::outputShape(const cv::dnn::MatShape& input, int channels) const {
    CV_Assert(input.size() == 4);
    cv::dnn::MatShape out = input;
    out[1] = channels;
    // Example: input [1,3,7,7], kernel 3, stride 2 and all pads 1 give (7+1+1-3)/2+1 = 4 rows and
    // 4 columns. The division rounds down.
    out[2] = (input[2] + padTop + padBottom - kernel) / stride + 1;
    out[3] = (input[3] + padLeft + padRight - kernel) / stride + 1;
    CV_Assert(out[2] > 0 && out[3] > 0);
    return out;
}

void requireOneNchwInput(const std::vector<cv::dnn::MatShape>& inputs, int channels) {
    CV_Assert(inputs.size() == 1 && inputs[0].size() == 4 && inputs[0][1] == channels);
}

void requireContinuousFloats(const cv::Mat& input, const cv::Mat& output) {
    CV_Assert(input.isContinuous() && output.isContinuous() && input.type() == CV_32F && output.type() == CV_32F);
}

// Example: work of 1,000,000 at 65,536 per stripe needs ceil(15.26) = 16 stripes, capped at 8
// units gives 8. Zero work still gives 1.
double stripesFor(double work, double workPerStripe, int units) {
    return std::max(1.0, std::min<double>(units, std::ceil(work / workPerStripe)));
}

}  // namespace lm
