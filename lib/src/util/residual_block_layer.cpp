/*
 * Runs the depthwise residual block a row at a time. The constructor checks the four blobs,
 * getMemoryShapes requires the output to have the skip's size, and forward splits the batch's
 * output rows into parallel stripes, each with its own scratch buffer. For each row blockRows
 * computes every channel's depthwise row, locates the skip row (the input row itself, or its 2 x 2
 * maxima), then has pointwiseRow write the pointwise sum plus skip through ReLU straight into the
 * output.
 */
#include "util/residual_block_layer.h"

#include <algorithm>
#include <vector>

#include <opencv2/core/utils/trace.hpp>

#include "analysis_threads.h"
#include "util/layer_window.h"
#include "util/residual_block_rows.h"
#include "util/vector_clones.h"

namespace lm {

namespace {

using namespace residual_rows;

// Output rows [first, last) of the batch, counted over images then rows, with the row
// functions inlined. `scratch` holds two blocks of C rows and a row of the input's width of
// zeros.
LM_VECTOR_CLONES void blockRows(const float* input, float* output, const BlockShape& s, int first, int last,
                                const BlockWeights& w, float* scratch, int rowStride) {
    const size_t inImage = static_cast<size_t>(w.inChannels) * s.plane();
    const size_t outImage = static_cast<size_t>(w.outChannels) * s.outPlane();
    float* rows = scratch;
    // Scratch holds C depthwise rows of rowStride values, then C pooled rows, then the zero row
    // that depthwiseRow reads for window rows outside the map; nothing writes into that last row.
    float* pooled = scratch + static_cast<size_t>(w.inChannels) * rowStride;
    const float* zeros = pooled + static_cast<size_t>(w.inChannels) * rowStride;
    for (int row = first; row < last; ++row) {
        // A flat row index covers the batch: with outHeight 8, row 19 is image 2, output row 3.
        const int image = row / s.outHeight, oy = row % s.outHeight;
        const float* in = input + image * inImage;
        depthwiseRow(windowInPlanes(in, s, oy), s, w, rows, rowStride, zeros);
        // At stride 1 the output has the input's size, so the skip of output row oy is input row
        // oy, channels a plane apart.
        SkipRow skip{in + static_cast<size_t>(oy) * s.width, s.plane(), w.inChannels};
        if (s.stride == 2) {
            pooledRow(in, s, oy, w.inChannels, pooled, rowStride);
            // At stride 2 the skip is read from the pooled rows instead, channels rowStride apart.
            skip = {pooled, static_cast<size_t>(rowStride), w.inChannels};
        }
        const OutputRow out{output + image * outImage + static_cast<size_t>(oy) * s.outWidth, s.outPlane()};
        pointwiseRow(out, s, w, rows, rowStride, skip);
    }
}

}  // namespace

DepthwiseResidualBlockLayer::DepthwiseResidualBlockLayer(const cv::dnn::LayerParams& params)
    : mWindow(LayerWindow::fromParams(params, 3, 1)) {
    setParamsFrom(params);
    CV_Assert(blobs.size() == 4);
    CV_Assert(mWindow.kernel == 3 && (mWindow.stride == 1 || mWindow.stride == 2));
    for (const int pad : {mWindow.padTop, mWindow.padBottom, mWindow.padLeft, mWindow.padRight}) CV_Assert(pad <= 2);
    mInChannels = blobs[0].size[0];
    // C' is read from the pointwise bias's count and C from the depthwise weights; C' >= C because
    // the skip adds only to the first C output channels.
    mOutChannels = blobs[3].total();
    CV_Assert(mInChannels > 0 && mOutChannels >= mInChannels);
    CV_Assert(blobs[0].total() == static_cast<size_t>(mInChannels) * 9);
    CV_Assert(blobs[1].total() == static_cast<size_t>(mInChannels));
    CV_Assert(blobs[2].total() == static_cast<size_t>(mOutChannels) * mInChannels);
    for (const cv::Mat& blob : blobs) CV_Assert(blob.type() == CV_32F && blob.isContinuous());
}

bool DepthwiseResidualBlockLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
                                                  std::vector<cv::dnn::MatShape>& outputs,
                                                  std::vector<cv::dnn::MatShape>& /*internals*/) const {
    requireOneNchwInput(inputs, mInChannels);
    const cv::dnn::MatShape out = mWindow.outputShape(inputs[0], mOutChannels);
    // The skip must have the output's size: x itself, or x pooled in 2 x 2 windows.
    CV_Assert(out[2] == inputs[0][2] / mWindow.stride && out[3] == inputs[0][3] / mWindow.stride);
    outputs.assign(1, out);
    return false;
}

void DepthwiseResidualBlockLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                                          std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    const cv::Mat& input = *inputs[0];
    cv::Mat& output = outputs[0];
    requireContinuousFloats(input, output);
    CV_Assert(input.data != output.data);  // rows below still read the input after a row is written
    const BlockShape shape{input.size[2],  input.size[3],  output.size[2], output.size[3],
                           mWindow.stride, mWindow.padTop, mWindow.padLeft};
    const BlockWeights weights{blobs[0].ptr<float>(), blobs[1].ptr<float>(), blobs[2].ptr<float>(),
                               blobs[3].ptr<float>(), mInChannels,           mOutChannels};
    const int rows = input.size[0] * shape.outHeight;
    // Depthwise rows are padded to whole 32-pixel tiles, an output width of 40 giving 64, so
    // pointwiseRow always reads full tiles; depthwiseRow zeros the padding.
    const int rowStride = tiledRowStride(shape.outWidth);
    const float* source = input.ptr<float>();
    float* destination = output.ptr<float>();
    auto computeRows = [&](const cv::Range& range) {
        // Stripes run on different threads, so each allocates its own scratch; the vector starts
        // as zeros, which the zero row at its end relies on.
        std::vector<float> scratch(2 * static_cast<size_t>(mInChannels) * rowStride + shape.width);
        blockRows(source, destination, shape, range.start, range.end, weights, scratch.data(), rowStride);
    };
    // About 256 K multiply-adds a stripe.
    const double work = static_cast<double>(output.total()) * (mInChannels + 9);
    analysis_threads::parallelFor(cv::Range(0, rows), computeRows, stripesFor(work, 256 * 1024, rows));
}

}  // namespace lm
