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

// One output row of the depthwise convolution of every channel, into `rows` (one row of
// `rowStride` values a channel, zero beyond the output's width).
[[gnu::always_inline]] inline void depthwiseRow(const InputWindow& in, const BlockShape& s, const BlockWeights& w,
                                                float* rows, int rowStride) {
    for (int c = 0; c < w.inChannels; ++c) {
        float* out = rows + static_cast<size_t>(c) * rowStride;
        std::fill(out, out + s.outWidth, w.depthwiseBias[c]);
        std::fill(out + s.outWidth, out + rowStride, 0.0f);
        for (int ky = 0; ky < 3; ++ky)
            if (in.rows[ky] != nullptr)
                addWindowRow(out, in.rows[ky] + c * in.channelStride, s, w.depthwise + c * 9 + ky * 3);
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
