#pragma once
// One output row of a depthwise residual block, y = max(0, skip(x) + pointwise(depthwise3x3(x))),
// for every channel at once: the row functions that the block layer and the chain of blocks
// (residual_block_layer.h, residual_chain_layer.h) inline into their own loops. A row of a map
// is given by where its first channel starts and how far apart its channels lie, so the same
// functions read and write whole maps and the few rows a chain keeps of each block.

#include <algorithm>
#include <cstddef>

namespace lm::residual_rows {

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

// The values a channel of the depthwise rows' buffer: the output's width in whole tiles.
inline int tiledRowStride(int width) { return (width + TILE_PIXELS - 1) / TILE_PIXELS * TILE_PIXELS; }

// The three input rows under one output row, each given by its first channel (nullptr where
// the window lies outside the map); channel c of a row starts c * channelStride further on.
struct InputWindow {
    const float* rows[3];
    size_t channelStride;
};

// The window of output row oy on a map of whole planes ([C][H][W] from `image`).
inline InputWindow windowInPlanes(const float* image, const BlockShape& s, int oy) {
    InputWindow window{{nullptr, nullptr, nullptr}, s.plane()};
    for (int ky = 0; ky < 3; ++ky) {
        const int y = oy * s.stride + ky - s.padTop;
        if (y >= 0 && y < s.height) window.rows[ky] = image + static_cast<size_t>(y) * s.width;
    }
    return window;
}

// out[ox] = bias + the sum over ky and kx of k[ky * 3 + kx] * rows[ky][ox * stride + kx - padLeft],
// zeros beyond the row's ends: the three rows in one pass, each output written once.
[[gnu::always_inline]] inline void windowRow(float* out, const float* const rows[3], const BlockShape& s,
                                             const float* k, float bias) {
    const int stride = s.stride, pad = s.padLeft, width = s.width;
    // The columns whose three taps all lie inside the row.
    const int first = std::min(s.outWidth, (pad + stride - 1) / stride);
    const int interiorEnd = width - 3 + pad < 0 ? 0 : (width - 3 + pad) / stride + 1;
    const int last = std::max(first, std::min(s.outWidth, interiorEnd));
    auto checked = [&](int ox) {
        float sum = bias;
        for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
                const int x = ox * stride + kx - pad;
                if (x >= 0 && x < width) sum += k[ky * 3 + kx] * rows[ky][x];
            }
        out[ox] = sum;
    };
    for (int ox = 0; ox < first; ++ox) checked(ox);
    const float k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6], k7 = k[7], k8 = k[8];
    const float *top = rows[0] - pad, *middle = rows[1] - pad, *bottom = rows[2] - pad;
    if (stride == 1) {
        for (int ox = first; ox < last; ++ox)
            out[ox] = bias + k0 * top[ox] + k1 * top[ox + 1] + k2 * top[ox + 2] + k3 * middle[ox] +
                      k4 * middle[ox + 1] + k5 * middle[ox + 2] + k6 * bottom[ox] + k7 * bottom[ox + 1] +
                      k8 * bottom[ox + 2];
    } else {
        for (int ox = first; ox < last; ++ox) {
            const int x = ox * stride;
            out[ox] = bias + k0 * top[x] + k1 * top[x + 1] + k2 * top[x + 2] + k3 * middle[x] + k4 * middle[x + 1] +
                      k5 * middle[x + 2] + k6 * bottom[x] + k7 * bottom[x + 1] + k8 * bottom[x + 2];
        }
    }
    for (int ox = last; ox < s.outWidth; ++ox) checked(ox);
}

// One output row of the depthwise convolution of every channel, into `rows` (one row of
// `rowStride` values a channel, zero beyond the output's width). `zeros` holds at least a
// row of the input's width of zeros: the rows of the window outside the map.
[[gnu::always_inline]] inline void depthwiseRow(const InputWindow& in, const BlockShape& s, const BlockWeights& w,
                                                float* rows, int rowStride, const float* zeros) {
    for (int c = 0; c < w.inChannels; ++c) {
        float* out = rows + static_cast<size_t>(c) * rowStride;
        const float* window[3];
        for (int ky = 0; ky < 3; ++ky) window[ky] = in.rows[ky] ? in.rows[ky] + c * in.channelStride : zeros;
        windowRow(out, window, s, w.depthwise + c * 9, w.depthwiseBias[c]);
        std::fill(out + s.outWidth, out + rowStride, 0.0f);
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

// Where an output row goes: channel c at base + c * channelStride.
struct OutputRow {
    float* base;
    size_t channelStride;
};

// One output row: bias + skip + pointwise sum over the depthwise rows, then ReLU.
[[gnu::always_inline]] inline void pointwiseRow(const OutputRow& result, const BlockShape& s, const BlockWeights& w,
                                                const float* rows, int rowStride, const SkipRow& skip) {
    const int in = w.inChannels;
    auto store = [&](int co, int x0, int pixels, const float* sum) {
        float* out = result.base + co * result.channelStride + x0;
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

}  // namespace lm::residual_rows
