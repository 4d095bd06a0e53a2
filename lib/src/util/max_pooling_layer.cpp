#include "util/max_pooling_layer.h"

#include <algorithm>
#include <vector>

#include <opencv2/core/utils/trace.hpp>

#include "analysis_threads.h"
#include "util/layer_window.h"
#include "util/vector_clones.h"

namespace lm {

namespace {

using Window = MaxPoolingLayer::Window;

Window windowOf(const cv::dnn::LayerParams& params) {
    Window w{};
    w.kernel[0] = params.get<int>("kernel_h", 0);
    w.kernel[1] = params.get<int>("kernel_w", 0);
    w.stride[0] = params.get<int>("stride_h", 1);
    w.stride[1] = params.get<int>("stride_w", 1);
    w.padBegin[0] = params.get<int>("pad_t", 0);
    w.padBegin[1] = params.get<int>("pad_l", 0);
    w.padEnd[0] = params.get<int>("pad_b", 0);
    w.padEnd[1] = params.get<int>("pad_r", 0);
    return w;
}

bool valid(const Window& w) {
    for (int a = 0; a < 2; ++a)
        if (w.kernel[a] < 1 || w.stride[a] < 1 || w.padBegin[a] < 0 || w.padBegin[a] >= w.kernel[a] ||
            w.padEnd[a] < 0 || w.padEnd[a] >= w.kernel[a])
            return false;
    return true;
}

int outputSize(const Window& w, int axis, int size) {
    return (size + w.padBegin[axis] + w.padEnd[axis] - w.kernel[axis]) / w.stride[axis] + 1;
}

struct Plane {
    int height, width, outHeight, outWidth;
};

// The maximum of each window of columns in a row of window maxima, outRow[ox] over
// rows[ox * stride - padBegin, ... + kernel), the columns past the row's ends left out. The
// windows that lie inside the row take a loop of their own, of compile-time kernel and stride
// where they are the common ones, which the compiler turns into vector code.
template <int KERNEL, int STRIDE>
[[gnu::always_inline]] inline void poolColumns(const float* rows, float* outRow, const Plane& p, const Window& w) {
    const int kernel = KERNEL > 0 ? KERNEL : w.kernel[1], stride = STRIDE > 0 ? STRIDE : w.stride[1];
    const int pad = w.padBegin[1];
    const auto edge = [&](int ox) {
        const int left = ox * stride - pad;
        const int from = std::max(left, 0), to = std::min(left + kernel, p.width);
        float best = rows[from];
        for (int x = from + 1; x < to; ++x) best = std::max(best, rows[x]);
        outRow[ox] = best;
    };
    // Windows [first, last) start at or after column 0 and end at or before the last one.
    const int first = std::min(p.outWidth, (pad + stride - 1) / stride);
    const int insideEnd = p.width - kernel + pad < 0 ? 0 : (p.width - kernel + pad) / stride + 1;
    const int last = std::max(first, std::min(p.outWidth, insideEnd));
    for (int ox = 0; ox < first; ++ox) edge(ox);
    const float* shifted = rows - pad;
    for (int ox = first; ox < last; ++ox) {
        float best = shifted[ox * stride];
        for (int k = 1; k < kernel; ++k) best = std::max(best, shifted[ox * stride + k]);
        outRow[ox] = best;
    }
    for (int ox = last; ox < p.outWidth; ++ox) edge(ox);
}

// One plane: for each output row, the maximum of the window's rows over the whole row, then of
// each window's columns in that row. `rows` holds a row of the input's width.
LM_VECTOR_CLONES void poolPlane(const float* in, float* out, const Plane& p, const Window& w, float* rows) {
    for (int oy = 0; oy < p.outHeight; ++oy) {
        const int top = oy * w.stride[0] - w.padBegin[0];
        const int first = std::max(top, 0), end = std::min(top + w.kernel[0], p.height);
        std::copy_n(in + static_cast<size_t>(first) * p.width, p.width, rows);
        for (int y = first + 1; y < end; ++y) {
            const float* row = in + static_cast<size_t>(y) * p.width;
            for (int x = 0; x < p.width; ++x) rows[x] = std::max(rows[x], row[x]);
        }
        float* outRow = out + static_cast<size_t>(oy) * p.outWidth;
        if (w.kernel[1] == 3 && w.stride[1] == 2)
            poolColumns<3, 2>(rows, outRow, p, w);
        else if (w.kernel[1] == 2 && w.stride[1] == 2)
            poolColumns<2, 2>(rows, outRow, p, w);
        else
            poolColumns<0, 0>(rows, outRow, p, w);
    }
}

}  // namespace

MaxPoolingLayer::MaxPoolingLayer(const cv::dnn::LayerParams& params) : mWindow(windowOf(params)) {
    setParamsFrom(params);
    CV_Assert(valid(mWindow));
}

bool MaxPoolingLayer::takes(const cv::dnn::LayerParams& params) {
    // OpenCV rounds the output's size up unless "ceil_mode" is false.
    return params.get<cv::String>("pool", "max") == "max" && !params.has("global_pooling") &&
           !params.get<bool>("ceil_mode", true) && valid(windowOf(params));
}

bool MaxPoolingLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
                                      std::vector<cv::dnn::MatShape>& outputs,
                                      std::vector<cv::dnn::MatShape>& /*internals*/) const {
    CV_Assert(inputs.size() == 1 && inputs[0].size() == 4);
    cv::dnn::MatShape shape = inputs[0];
    for (int a = 0; a < 2; ++a) {
        shape[2 + a] = outputSize(mWindow, a, inputs[0][2 + a]);
        CV_Assert(shape[2 + a] > 0);
    }
    outputs.assign(1, shape);
    return false;
}

void MaxPoolingLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                              std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    const cv::Mat& input = *inputs[0];
    cv::Mat& output = outputs[0];
    requireContinuousFloats(input, output);
    const Plane p{input.size[2], input.size[3], output.size[2], output.size[3]};
    const size_t inPlane = static_cast<size_t>(p.height) * p.width,
                 outPlane = static_cast<size_t>(p.outHeight) * p.outWidth;
    const float* source = input.ptr<float>();
    float* destination = output.ptr<float>();
    auto poolPlanes = [&](const cv::Range& range) {
        std::vector<float> rows(p.width);
        for (int plane = range.start; plane < range.end; ++plane)
            poolPlane(source + plane * inPlane, destination + plane * outPlane, p, mWindow, rows.data());
    };
    const int planes = input.size[0] * input.size[1];
    // About 64 K comparisons a stripe.
    const double work = static_cast<double>(output.total()) * mWindow.kernel[0] * mWindow.kernel[1];
    analysis_threads::parallelFor(cv::Range(0, planes), poolPlanes, stripesFor(work, 64 * 1024, planes));
}

}  // namespace lm
