/*
 * Resizes each plane of an NCHW float blob bilinearly to the configured height and width. The
 * constructor reads the output size and picks one coordinate convention. Each forward pass builds
 * one AxisTable for rows and one for columns, mapping every output index to two source indices and
 * a fraction. The work is then cut into units of one output row of one plane and spread over
 * threads. Each unit reads its two source rows and calls resizeRow with the column table; the
 * threads only read the shared tables.
 */
#include "util/resize_layer.h"

#include <algorithm>
#include <vector>

#include <opencv2/core/utils/trace.hpp>

#include "analysis_threads.h"
#include "util/layer_window.h"

namespace lm {

namespace {

using Coordinates = BilinearResizeLayer::Coordinates;

// For each output index of one axis: the two source indices it lies between and how far it
// lies from the first, as OpenCV's Resize layer computes them.
struct AxisTable {
    // One entry per output index; second is first + 1 except at the last source index, where both
    // are clamped to in - 1.
    std::vector<int> first, second;
    std::vector<float> fraction;
};

// Align-corners maps the end pixels onto each other, so 4 to 7 gives 3 / 6 = 0.5; with a single
// output it falls back to in / out, which also avoids dividing by zero. The other conventions use
// in / out, so 4 to 8 also gives 0.5.
float sourceScale(int in, int out, Coordinates coordinates) {
    if (coordinates == Coordinates::AlignCorners && out > 1)
        return static_cast<float>(in - 1) / static_cast<float>(out - 1);
    return static_cast<float>(in) / static_cast<float>(out);
}

AxisTable axisTable(int in, int out, Coordinates coordinates) {
    const float scale = sourceScale(in, out, coordinates);
    AxisTable t;
    t.first.resize(out);
    t.second.resize(out);
    t.fraction.resize(out);
    for (int i = 0; i < out; ++i) {
        // Half-pixel measures between pixel centres and clamps below at 0: for 4 to 8, i = 0 gives
        // max(0.25 - 0.5, 0) = 0 and i = 3 gives 1.25. The other two just scale the index.
        const float source = coordinates == Coordinates::HalfPixel
                                 ? std::max((static_cast<float>(i) + 0.5f) * scale - 0.5f, 0.0f)
                                 : static_cast<float>(i) * scale;
        // The source is never negative, so truncation is the floor. For 4 to 8 half-pixel, i = 7
        // gives 3.25: first and second are both 3, so the fraction 0.25 weighs two equal samples
        // and the edge pixel is repeated.
        const int first = std::min(static_cast<int>(source), in - 1);
        t.first[i] = first;
        t.second[i] = std::min(first + 1, in - 1);
        t.fraction[i] = source - static_cast<float>(first);
    }
    return t;
}

// One output row from the two source rows around it (OpenCV's formula, term for term).
void resizeRow(const float* row0, const float* row1, float dy, const AxisTable& columns, float* out) {
    // The width comes from the table, so out must hold that many values. The formula is the
    // bilinear blend written as differences: with row0 = {0, 10}, row1 = {20, 30} and dx = dy =
    // 0.5 it gives 0 + 10 + 0.5 * (10 + 0.5 * 0) = 15.
    const int width = static_cast<int>(columns.first.size());
    for (int x = 0; x < width; ++x) {
        const int x0 = columns.first[x], x1 = columns.second[x];
        const float dx = columns.fraction[x];
        out[x] = row0[x0] + dy * (row1[x0] - row0[x0]) +
                 dx * (row0[x1] - row0[x0] + dy * (row1[x1] - row0[x1] - row1[x0] + row0[x0]));
    }
}

}  // namespace

BilinearResizeLayer::BilinearResizeLayer(const cv::dnn::LayerParams& params)
    : mHeight(params.get<int>("height", 0)), mWidth(params.get<int>("width", 0)) {
    setParamsFrom(params);
    // Neither flag set leaves the default Asymmetric convention.
    CV_Assert(mHeight > 0 && mWidth > 0);
    const bool alignCorners = params.get<bool>("align_corners", false);
    const bool halfPixel = params.get<bool>("half_pixel_centers", false);
    CV_Assert(!(alignCorners && halfPixel));
    if (alignCorners) mCoordinates = Coordinates::AlignCorners;
    if (halfPixel) mCoordinates = Coordinates::HalfPixel;
}

bool BilinearResizeLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
                                          std::vector<cv::dnn::MatShape>& outputs,
                                          std::vector<cv::dnn::MatShape>& /*internals*/) const {
    // The input's own channel count is what gets checked, so any channel count passes; only height
    // and width change.
    CV_Assert(!inputs.empty() && inputs[0].size() == 4);
    requireOneNchwInput(inputs, inputs[0][1]);
    cv::dnn::MatShape out = inputs[0];
    out[2] = mHeight;
    out[3] = mWidth;
    outputs.assign(1, out);
    return false;
}

void BilinearResizeLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                                  std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    const cv::Mat& input = *inputs[0];
    cv::Mat& output = outputs[0];
    requireContinuousFloats(input, output);
    const int height = input.size[2], width = input.size[3];
    // The tables depend on the input's size, so they are rebuilt on every pass rather than in the
    // constructor.
    const AxisTable rows = axisTable(height, mHeight, mCoordinates);
    const AxisTable columns = axisTable(width, mWidth, mCoordinates);
    const size_t inPlane = static_cast<size_t>(height) * width;
    const size_t outPlane = static_cast<size_t>(mHeight) * mWidth;
    const float* source = input.ptr<float>();
    float* destination = output.ptr<float>();
    // One unit is one output row of one plane.
    const int units = input.size[0] * input.size[1] * mHeight;
    auto resizeRows = [&](const cv::Range& range) {
        for (int unit = range.start; unit < range.end; ++unit) {
            const int plane = unit / mHeight, y = unit % mHeight;
            const float* in = source + plane * inPlane;
            resizeRow(in + static_cast<size_t>(rows.first[y]) * width, in + static_cast<size_t>(rows.second[y]) * width,
                      rows.fraction[y], columns, destination + plane * outPlane + static_cast<size_t>(y) * mWidth);
        }
    };
    // About 32 K output values a stripe.
    analysis_threads::parallelFor(cv::Range(0, units), resizeRows,
                                  stripesFor(static_cast<double>(output.total()), 32 * 1024, units));
}

}  // namespace lm
