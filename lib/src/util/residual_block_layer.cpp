#include "util/residual_block_layer.h"

#include <algorithm>
#include <vector>

#include <opencv2/core/utils/trace.hpp>

#include "util/layer_window.h"
#include "util/vector_clones.h"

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
    const float* pointwise;      // [C'][C], output channel major
    const float* pointwiseBias;  // [C']
    int inChannels, outChannels;
};

struct BlockShape {
    int height, width;        // of the input
    int outHeight, outWidth;  // of the output
    int stride, padTop, padLeft;
    size_t plane() const { return static_cast<size_t>(height) * width; }
    size_t outPlane() const { return static_cast<size_t>(outHeight) * outWidth; }
};

// out[ox] += sum over kx of k[kx] * in[ox * stride + kx - padLeft], zeros outside the row.
[[gnu::always_inline]] inline void addWindowRow(float* out, const float* in, const BlockShape& s, const float* k) {
    const int stride = s.stride, pad = s.padLeft, width = s.width;
    // The columns whose three taps all lie inside the row.
    const int first = std::min(s.outWidth, (pad + stride - 1) / stride);
    const int interiorEnd = width - 3 + pad < 0 ? 0 : (width - 3 + pad) / stride + 1;
    const int last = std::max(first, std::min(s.outWidth, interiorEnd));
    auto checked = [&](int ox) {
        for (int kx = 0; kx < 3; ++kx) {
            const int x = ox * stride + kx - pad;
            if (x >= 0 && x < width) out[ox] += k[kx] * in[x];
        }
    };
    for (int ox = 0; ox < first; ++ox) checked(ox);
    const float left = k[0], centre = k[1], right = k[2];
    if (stride == 1) {
        const float* base = in - pad;
        for (int ox = first; ox < last; ++ox) out[ox] += left * base[ox] + centre * base[ox + 1] + right * base[ox + 2];
    } else {
        for (int ox = first; ox < last; ++ox) {
            const float* at = in + ox * stride - pad;
            out[ox] += left * at[0] + centre * at[1] + right * at[2];
        }
    }
    for (int ox = last; ox < s.outWidth; ++ox) checked(ox);
}

// Output row oy of the depthwise convolution of every channel of one image, into `rows`
// (one row of `rowStride` values a channel, zero beyond the output's width).
[[gnu::always_inline]] inline void depthwiseRow(const float* image, const BlockShape& s, int oy, const BlockWeights& w,
                                                float* rows, int rowStride) {
    for (int c = 0; c < w.inChannels; ++c) {
        float* out = rows + static_cast<size_t>(c) * rowStride;
        std::fill(out, out + s.outWidth, w.depthwiseBias[c]);
        std::fill(out + s.outWidth, out + rowStride, 0.0f);
        for (int ky = 0; ky < 3; ++ky) {
            const int y = oy * s.stride + ky - s.padTop;
            if (y < 0 || y >= s.height) continue;
            addWindowRow(out, image + c * s.plane() + static_cast<size_t>(y) * s.width, s,
                         w.depthwise + c * 9 + ky * 3);
        }
    }
}

// Output row oy of the skip at stride 2: the maximum of each 2 x 2 window, a channel a row.
[[gnu::always_inline]] inline void pooledRow(const float* image, const BlockShape& s, int oy, int channels, float* rows,
                                             int rowStride) {
    for (int c = 0; c < channels; ++c) {
        const float* top = image + c * s.plane() + static_cast<size_t>(2 * oy) * s.width;
        const float* bottom = top + s.width;
        float* out = rows + static_cast<size_t>(c) * rowStride;
        for (int ox = 0; ox < s.outWidth; ++ox)
            out[ox] = std::max(std::max(top[2 * ox], top[2 * ox + 1]), std::max(bottom[2 * ox], bottom[2 * ox + 1]));
    }
}

// Where the skip of a row lies: channel c at base + c * channelStride; channels from
// `channels` on have none.
struct SkipRow {
    const float* base;
    size_t channelStride;
    int channels;
};

// Output row oy: bias + skip + pointwise sum over the depthwise rows, then ReLU.
[[gnu::always_inline]] inline void pointwiseRow(float* result, const BlockShape& s, int oy, const BlockWeights& w,
                                                const float* rows, int rowStride, const SkipRow& skip) {
    const int in = w.inChannels;
    const size_t rowStart = static_cast<size_t>(oy) * s.outWidth;
    auto store = [&](int co, int x0, int pixels, const float* sum) {
        float* out = result + co * s.outPlane() + rowStart + x0;
        if (co < skip.channels) {
            const float* add = skip.base + co * skip.channelStride + x0;
            for (int x = 0; x < pixels; ++x) out[x] = std::max(0.0f, sum[x] + add[x]);
        } else {
            for (int x = 0; x < pixels; ++x) out[x] = std::max(0.0f, sum[x]);
        }
    };
    for (int x0 = 0; x0 < s.outWidth; x0 += TILE_PIXELS) {
        const int pixels = std::min(TILE_PIXELS, s.outWidth - x0);
        int co = 0;
        for (; co + TILE_CHANNELS <= w.outChannels; co += TILE_CHANNELS) {
            float sum[TILE_CHANNELS][TILE_PIXELS];
            for (int j = 0; j < TILE_CHANNELS; ++j)
                for (int x = 0; x < TILE_PIXELS; ++x) sum[j][x] = w.pointwiseBias[co + j];
            for (int ci = 0; ci < in; ++ci) {
                const float* d = rows + static_cast<size_t>(ci) * rowStride + x0;
                for (int j = 0; j < TILE_CHANNELS; ++j) {
                    const float weight = w.pointwise[static_cast<size_t>(co + j) * in + ci];
                    for (int x = 0; x < TILE_PIXELS; ++x) sum[j][x] += weight * d[x];
                }
            }
            for (int j = 0; j < TILE_CHANNELS; ++j) store(co + j, x0, pixels, sum[j]);
        }
        for (; co < w.outChannels; ++co) {
            float sum[TILE_PIXELS];
            for (int x = 0; x < pixels; ++x) {
                sum[x] = w.pointwiseBias[co];
                for (int ci = 0; ci < in; ++ci)
                    sum[x] += w.pointwise[static_cast<size_t>(co) * in + ci] *
                              rows[static_cast<size_t>(ci) * rowStride + x0 + x];
            }
            store(co, x0, pixels, sum);
        }
    }
}

// Output rows [first, last) of the batch, counted over images then rows, with the row
// functions inlined. `scratch` holds two blocks of C rows.
LM_VECTOR_CLONES void blockRows(const float* input, float* output, const BlockShape& s, int first, int last,
                                const BlockWeights& w, float* scratch, int rowStride) {
    const size_t inImage = static_cast<size_t>(w.inChannels) * s.plane();
    const size_t outImage = static_cast<size_t>(w.outChannels) * s.outPlane();
    float* rows = scratch;
    float* pooled = scratch + static_cast<size_t>(w.inChannels) * rowStride;
    for (int row = first; row < last; ++row) {
        const int image = row / s.outHeight, oy = row % s.outHeight;
        const float* in = input + image * inImage;
        depthwiseRow(in, s, oy, w, rows, rowStride);
        SkipRow skip{in + static_cast<size_t>(oy) * s.width, s.plane(), w.inChannels};
        if (s.stride == 2) {
            pooledRow(in, s, oy, w.inChannels, pooled, rowStride);
            skip = {pooled, static_cast<size_t>(rowStride), w.inChannels};
        }
        pointwiseRow(output + image * outImage, s, oy, w, rows, rowStride, skip);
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
    const int rowStride = (shape.outWidth + TILE_PIXELS - 1) / TILE_PIXELS * TILE_PIXELS;
    const float* source = input.ptr<float>();
    float* destination = output.ptr<float>();
    auto computeRows = [&](const cv::Range& range) {
        std::vector<float> scratch(2 * static_cast<size_t>(mInChannels) * rowStride);
        blockRows(source, destination, shape, range.start, range.end, weights, scratch.data(), rowStride);
    };
    // About 256 K multiply-adds a stripe.
    const double work = static_cast<double>(output.total()) * (mInChannels + 9);
    cv::parallel_for_(cv::Range(0, rows), computeRows, stripesFor(work, 256 * 1024, rows));
}

}  // namespace lm
