#include "util/depthwise_layer.h"

#include <algorithm>
#include <vector>

#include <opencv2/core/utils/trace.hpp>

#include "analysis_threads.h"
#include "util/layer_window.h"
#include "util/vector_clones.h"

namespace lm {

namespace {

constexpr int MAX_KERNEL = 15;

struct PlaneGeometry {
    int height, width;              // input plane
    int outHeight, outWidth;        // output plane
    int paddedHeight, paddedWidth;  // the rows and columns the windows read
    int kernel, stride, padTop, padLeft;
};

// The input rows and columns the output's windows read, zeros outside the plane; with
// `reluInput` the plane's negative values are read as zeros too.
void copyPadded(const float* plane, const PlaneGeometry& g, bool reluInput, float* padded) {
    for (int y = 0; y < g.paddedHeight; ++y) {
        float* row = padded + static_cast<size_t>(y) * g.paddedWidth;
        const int sourceY = y - g.padTop;
        if (sourceY < 0 || sourceY >= g.height) {
            std::fill(row, row + g.paddedWidth, 0.0f);
            continue;
        }
        const int begin = std::min(g.padLeft, g.paddedWidth);
        const int end = std::min(g.paddedWidth, g.padLeft + g.width);
        std::fill(row, row + begin, 0.0f);
        const float* source = plane + static_cast<size_t>(sourceY) * g.width;
        if (reluInput) {
            // Written as OpenCV's ReLU is, so that a NaN stays a NaN.
            for (int x = begin; x < end; ++x) row[x] = source[x - begin] < 0.0f ? 0.0f : source[x - begin];
        } else if (end > begin) {
            std::copy_n(source, end - begin, row + begin);
        }
        std::fill(row + std::max(begin, end), row + g.paddedWidth, 0.0f);
    }
}

// One output plane from its padded input. With the window and stride known at compile
// time the taps unroll and each output row is one vector loop.
template <int K, int S>
[[gnu::always_inline]] inline void windowSums(const float* padded, const PlaneGeometry& g, const float* weights,
                                              float bias, float* out) {
    float w[K * K];
    std::copy_n(weights, K * K, w);
    for (int oy = 0; oy < g.outHeight; ++oy) {
        const float* rows = padded + static_cast<size_t>(oy) * S * g.paddedWidth;
        float* o = out + static_cast<size_t>(oy) * g.outWidth;
        for (int ox = 0; ox < g.outWidth; ++ox) {
            float sum = bias;
            for (int ky = 0; ky < K; ++ky)
                for (int kx = 0; kx < K; ++kx)
                    sum += w[ky * K + kx] * rows[static_cast<size_t>(ky) * g.paddedWidth + ox * S + kx];
            o[ox] = sum;
        }
    }
}

// The same at stride 1 as one vector loop over the whole plane: the sums run over the padded
// rows end to end, each row's last K - 1 sums (which straddle two rows) are dropped when the
// rows are copied out. A row loop of the output's width left most of each vector empty on
// the face networks' 7 x 7 and 14 x 14 planes, which took as long as their 56 x 56 ones.
// `padded` holds K - 1 values more than the padded plane; `sums` a value for each output row
// of the padded width.
template <int K>
[[gnu::always_inline]] inline void planeSums(const float* padded, const PlaneGeometry& g, const float* weights,
                                             float bias, float* sums, float* out) {
    float w[K * K];
    std::copy_n(weights, K * K, w);
    const int width = g.paddedWidth;
    const int count = g.outHeight * width;
    for (int q = 0; q < count; ++q) {
        float sum = bias;
        for (int ky = 0; ky < K; ++ky)
            for (int kx = 0; kx < K; ++kx) sum += w[ky * K + kx] * padded[q + ky * width + kx];
        sums[q] = sum;
    }
    for (int oy = 0; oy < g.outHeight; ++oy)
        std::copy_n(sums + static_cast<size_t>(oy) * width, g.outWidth, out + static_cast<size_t>(oy) * g.outWidth);
}

// Any other window or stride.
[[gnu::always_inline]] inline void windowSumsAnySize(const float* padded, const PlaneGeometry& g, const float* weights,
                                                     float bias, float* out) {
    for (int oy = 0; oy < g.outHeight; ++oy) {
        float* o = out + static_cast<size_t>(oy) * g.outWidth;
        std::fill(o, o + g.outWidth, bias);
        for (int ky = 0; ky < g.kernel; ++ky) {
            const float* row = padded + static_cast<size_t>(oy * g.stride + ky) * g.paddedWidth;
            for (int kx = 0; kx < g.kernel; ++kx) {
                const float w = weights[ky * g.kernel + kx];
                for (int ox = 0; ox < g.outWidth; ++ox) o[ox] += w * row[ox * g.stride + kx];
            }
        }
    }
}

// One plane: its padded copy, then the window sums.
LM_VECTOR_CLONES void convolvePlane(const float* plane, const PlaneGeometry& g, bool reluInput, const float* weights,
                                    float bias, float* padded, float* sums, float* out) {
    copyPadded(plane, g, reluInput, padded);
    if (g.kernel == 3 && g.stride == 1)
        planeSums<3>(padded, g, weights, bias, sums, out);
    else if (g.kernel == 3 && g.stride == 2)
        windowSums<3, 2>(padded, g, weights, bias, out);
    else if (g.kernel == 5 && g.stride == 1)
        planeSums<5>(padded, g, weights, bias, sums, out);
    else if (g.kernel == 5 && g.stride == 2)
        windowSums<5, 2>(padded, g, weights, bias, out);
    else
        windowSumsAnySize(padded, g, weights, bias, out);
}

}  // namespace

DepthwiseConvolutionLayer::DepthwiseConvolutionLayer(const cv::dnn::LayerParams& params)
    : mChannels(params.get<int>("num_output", 0)),
      mWindow(LayerWindow::fromParams(params)),
      mReluInput(params.get<bool>("relu_input", false)) {
    setParamsFrom(params);
    const int kernel = mWindow.kernel;
    CV_Assert(mChannels > 0 && kernel <= MAX_KERNEL && mWindow.stride <= MAX_KERNEL);
    const bool biased = params.get<bool>("bias_term", false);
    CV_Assert(blobs.size() == (biased ? 2u : 1u));
    CV_Assert(blobs[0].total() == static_cast<size_t>(mChannels) * kernel * kernel);
    if (biased) CV_Assert(blobs[1].total() == static_cast<size_t>(mChannels));
    for (const cv::Mat& blob : blobs) CV_Assert(blob.type() == CV_32F && blob.isContinuous());
}

bool DepthwiseConvolutionLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
                                                std::vector<cv::dnn::MatShape>& outputs,
                                                std::vector<cv::dnn::MatShape>& /*internals*/) const {
    requireOneNchwInput(inputs, mChannels);
    outputs.assign(1, mWindow.outputShape(inputs[0], mChannels));
    return false;
}

void DepthwiseConvolutionLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                                        std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    const cv::Mat& input = *inputs[0];
    cv::Mat& output = outputs[0];
    requireContinuousFloats(input, output);
    PlaneGeometry g{};
    g.height = input.size[2];
    g.width = input.size[3];
    g.outHeight = output.size[2];
    g.outWidth = output.size[3];
    g.kernel = mWindow.kernel;
    g.stride = mWindow.stride;
    g.padTop = mWindow.padTop;
    g.padLeft = mWindow.padLeft;
    g.paddedHeight = (g.outHeight - 1) * g.stride + g.kernel;
    g.paddedWidth = (g.outWidth - 1) * g.stride + g.kernel;
    const size_t inPlane = static_cast<size_t>(g.height) * g.width;
    const size_t outPlane = static_cast<size_t>(g.outHeight) * g.outWidth;
    const float* weights = blobs[0].ptr<float>();
    const float* bias = blobs.size() > 1 ? blobs[1].ptr<float>() : nullptr;
    const float* source = input.ptr<float>();
    float* destination = output.ptr<float>();
    const int planes = input.size[0] * mChannels;

    auto convolvePlanes = [&](const cv::Range& range) {
        // The padded plane, then the zeros that its last window sums at stride 1 read past it.
        std::vector<float> padded(static_cast<size_t>(g.paddedHeight) * g.paddedWidth + g.kernel - 1, 0.0f);
        std::vector<float> sums(static_cast<size_t>(g.outHeight) * g.paddedWidth);
        for (int p = range.start; p < range.end; ++p) {
            const int channel = p % mChannels;
            float* out = destination + p * outPlane;
            convolvePlane(source + p * inPlane, g, mReluInput,
                          weights + static_cast<size_t>(channel) * g.kernel * g.kernel, bias ? bias[channel] : 0.0f,
                          padded.data(), sums.data(), out);
            if (mActivation)
                mActivation->forwardSlice(out, out, static_cast<int>(outPlane), outPlane, channel, channel + 1);
        }
    };
    // About 64 K multiply-adds a stripe.
    const double work = static_cast<double>(output.total()) * g.kernel * g.kernel;
    analysis_threads::parallelFor(cv::Range(0, planes), convolvePlanes, stripesFor(work, 64 * 1024, planes));
}

}  // namespace lm
