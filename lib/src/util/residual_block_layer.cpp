#include "util/residual_block_layer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core/utils/trace.hpp>

namespace lm {

namespace {

// The pointwise sum runs over tiles of this many pixels of a row and this many output
// channels: 4 x 32 accumulators stay in vector registers, and every depthwise value read
// from the row buffer feeds four of them.
constexpr int TILE_PIXELS = 32;
constexpr int TILE_CHANNELS = 4;

struct BlockWeights {
    const float* depthwise;      // [C][9]
    const float* depthwiseBias;  // [C]
    const float* pointwise;      // [C][C], output channel major
    const float* pointwiseBias;  // [C]
    int channels;
};

struct Plane {
    int height, width;
    size_t size() const { return static_cast<size_t>(height) * width; }
};

// Row y of the depthwise convolution of every channel of one image, into `rows` (one row
// of `stride` values a channel, zero beyond the image's width).
[[gnu::always_inline]] inline void depthwiseRow(const float* image, const Plane& plane, int y, const BlockWeights& w,
                                                float* rows, int stride) {
    const int width = plane.width;
    for (int c = 0; c < w.channels; ++c) {
        float* out = rows + static_cast<size_t>(c) * stride;
        std::fill(out, out + width, w.depthwiseBias[c]);
        std::fill(out + width, out + stride, 0.0f);
        const float* k = w.depthwise + c * 9;
        for (int ky = 0; ky < 3; ++ky) {
            const int sourceY = y + ky - 1;
            if (sourceY < 0 || sourceY >= plane.height) continue;
            const float* in = image + c * plane.size() + static_cast<size_t>(sourceY) * width;
            const float left = k[ky * 3], centre = k[ky * 3 + 1], right = k[ky * 3 + 2];
            if (width == 1) {
                out[0] += centre * in[0];
                continue;
            }
            out[0] += centre * in[0] + right * in[1];
            for (int x = 1; x < width - 1; ++x) out[x] += left * in[x - 1] + centre * in[x] + right * in[x + 1];
            out[width - 1] += left * in[width - 2] + centre * in[width - 1];
        }
    }
}

// Row y of the output: bias + input + pointwise sum over the depthwise rows, then ReLU.
[[gnu::always_inline]] inline void pointwiseRow(const float* image, float* result, const Plane& plane, int y,
                                                const BlockWeights& w, const float* rows, int stride) {
    const int channels = w.channels;
    const size_t rowStart = static_cast<size_t>(y) * plane.width;
    for (int x0 = 0; x0 < plane.width; x0 += TILE_PIXELS) {
        const int pixels = std::min(TILE_PIXELS, plane.width - x0);
        int co = 0;
        for (; co + TILE_CHANNELS <= channels; co += TILE_CHANNELS) {
            float sum[TILE_CHANNELS][TILE_PIXELS];
            for (int j = 0; j < TILE_CHANNELS; ++j)
                for (int x = 0; x < TILE_PIXELS; ++x) sum[j][x] = w.pointwiseBias[co + j];
            for (int ci = 0; ci < channels; ++ci) {
                const float* d = rows + static_cast<size_t>(ci) * stride + x0;
                for (int j = 0; j < TILE_CHANNELS; ++j) {
                    const float weight = w.pointwise[static_cast<size_t>(co + j) * channels + ci];
                    for (int x = 0; x < TILE_PIXELS; ++x) sum[j][x] += weight * d[x];
                }
            }
            for (int j = 0; j < TILE_CHANNELS; ++j) {
                const size_t at = (co + j) * plane.size() + rowStart + x0;
                for (int x = 0; x < pixels; ++x) result[at + x] = std::max(0.0f, sum[j][x] + image[at + x]);
            }
        }
        for (; co < channels; ++co) {
            const size_t at = co * plane.size() + rowStart + x0;
            for (int x = 0; x < pixels; ++x) {
                float sum = w.pointwiseBias[co];
                for (int ci = 0; ci < channels; ++ci)
                    sum += w.pointwise[static_cast<size_t>(co) * channels + ci] *
                           rows[static_cast<size_t>(ci) * stride + x0 + x];
                result[at + x] = std::max(0.0f, sum + image[at + x]);
            }
        }
    }
}

// Output rows [first, last) of the batch, counted over images then rows, with the two row
// functions inlined. Compiled for AVX-512, for AVX2 with FMA and for the baseline, picked
// once at load for the processor it runs on.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void blockRows(
    const float* input, float* output, const Plane& plane, int first, int last, const BlockWeights& w, float* rows,
    int stride) {
    const size_t imageSize = static_cast<size_t>(w.channels) * plane.size();
    for (int row = first; row < last; ++row) {
        const int image = row / plane.height, y = row % plane.height;
        const float* in = input + image * imageSize;
        depthwiseRow(in, plane, y, w, rows, stride);
        pointwiseRow(in, output + image * imageSize, plane, y, w, rows, stride);
    }
}

}  // namespace

DepthwiseResidualBlockLayer::DepthwiseResidualBlockLayer(const cv::dnn::LayerParams& params) {
    setParamsFrom(params);
    CV_Assert(blobs.size() == 4);
    mChannels = blobs[0].size[0];
    CV_Assert(mChannels > 0 && blobs[0].total() == static_cast<size_t>(mChannels) * 9);
    CV_Assert(blobs[1].total() == static_cast<size_t>(mChannels));
    CV_Assert(blobs[2].total() == static_cast<size_t>(mChannels) * mChannels);
    CV_Assert(blobs[3].total() == static_cast<size_t>(mChannels));
    for (const cv::Mat& blob : blobs) CV_Assert(blob.type() == CV_32F && blob.isContinuous());
}

cv::Ptr<cv::dnn::Layer> DepthwiseResidualBlockLayer::create(cv::dnn::LayerParams& params) {
    return cv::Ptr<cv::dnn::Layer>(new DepthwiseResidualBlockLayer(params));
}

bool DepthwiseResidualBlockLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
                                                  std::vector<cv::dnn::MatShape>& outputs,
                                                  std::vector<cv::dnn::MatShape>& /*internals*/) const {
    // clang-format off
    CV_Assert(inputs.size() == static_cast<size_t>( 1 ));
    CV_Assert(inputs[0].size() == static_cast<size_t>( 4 ));
    CV_Assert(inputs[0][1] == mChannels);
    // clang-format on
    outputs.assign(1, inputs[0]);
    return false;
}

void DepthwiseResidualBlockLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                                          std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    const cv::Mat& input = *inputs[0];
    cv::Mat& output = outputs[0];
    CV_Assert(input.isContinuous() && output.isContinuous() && input.type() == CV_32F && output.type() == CV_32F);
    CV_Assert(input.data != output.data);  // rows below still read the input after a row is written
    const Plane plane{input.size[2], input.size[3]};
    const BlockWeights weights{blobs[0].ptr<float>(), blobs[1].ptr<float>(), blobs[2].ptr<float>(),
                               blobs[3].ptr<float>(), mChannels};
    const int rows = input.size[0] * plane.height;
    const int stride = (plane.width + TILE_PIXELS - 1) / TILE_PIXELS * TILE_PIXELS;
    const float* source = input.ptr<float>();
    float* destination = output.ptr<float>();
    auto computeRows = [&](const cv::Range& range) {
        std::vector<float> depthwiseRows(static_cast<size_t>(mChannels) * stride);
        blockRows(source, destination, plane, range.start, range.end, weights, depthwiseRows.data(), stride);
    };
    // A few stripes a thread: rows cost the same, and small maps stay on few threads.
    const double work = static_cast<double>(input.total()) * (mChannels + 9);
    const double stripes = std::min<double>(rows, std::ceil(work / (256 * 1024)));
    cv::parallel_for_(cv::Range(0, rows), computeRows, std::max(1.0, stripes));
}

void DepthwiseResidualBlockLayer::forward(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs,
                                          cv::OutputArrayOfArrays internals) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    forward_fallback(inputs, outputs, internals);
}

}  // namespace lm
