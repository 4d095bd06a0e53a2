#include "util/pointwise_kernel.h"

#include <algorithm>
#include <cstddef>

#include "util/vector_clones.h"

namespace lm::pointwise {

namespace {

// One tile: output channels [co, co + TILE_CHANNELS) over pixels [p0, p0 + PIXELS) of one
// image, its TILE_CHANNELS x PIXELS sums held in registers, each input channel's PIXELS
// values feeding eight of them. The length is fixed at compile time so that the sums stay
// in registers. A tile past the last channel repeats the last weight row and keeps none of
// its sums; the first `skip` pixels of the tile are summed but not written.
template <int PIXELS>
[[gnu::always_inline]] inline void sumTile(const float* image, const Shape& s, const float* weights, const float* bias,
                                           int co, int p0, float* out, int skip = 0) {
    const float* rows[TILE_CHANNELS];
    float sum[TILE_CHANNELS][PIXELS];
    for (int j = 0; j < TILE_CHANNELS; ++j) {
        const int channel = std::min(co + j, s.outChannels - 1);
        rows[j] = weights + static_cast<size_t>(channel) * s.inChannels;
        for (int x = 0; x < PIXELS; ++x) sum[j][x] = bias[channel];
    }
    const float* src = image + p0;
    for (int ci = 0; ci < s.inChannels; ++ci, src += s.plane)
        for (int j = 0; j < TILE_CHANNELS; ++j) {
            const float w = rows[j][ci];
            for (int x = 0; x < PIXELS; ++x) sum[j][x] += w * src[x];
        }
    for (int j = 0; j < std::min(TILE_CHANNELS, s.outChannels - co); ++j)
        std::copy_n(sum[j] + skip, PIXELS - skip, out + static_cast<size_t>(co + j) * s.plane + p0 + skip);
}

// The last, shorter tile of a plane of fewer than TILE_PIXELS pixels, as tiles of fixed
// lengths: a length known only at run time left the compiler a loop of single multiply-adds.
[[gnu::always_inline]] inline void sumShortTile(const float* image, const Shape& s, const float* weights,
                                                const float* bias, int co, int p0, int pixels, float* out) {
    const int end = p0 + pixels;
    for (; end - p0 >= 16; p0 += 16) sumTile<16>(image, s, weights, bias, co, p0, out);
    if (end - p0 >= 8) sumTile<8>(image, s, weights, bias, co, p0, out), p0 += 8;
    if (end - p0 >= 4) sumTile<4>(image, s, weights, bias, co, p0, out), p0 += 4;
    for (; p0 < end; ++p0) sumTile<1>(image, s, weights, bias, co, p0, out);
}

// The plane's last, shorter tile, as a whole tile that ends where the plane ends: it sums
// again the pixels it shares with the tile before, and writes only its own. The compiler
// makes slow code of the shorter tiles, vectorised over the input channels with the products
// added one at a time in order, which keeps the sums' order: on an Intel Xeon a 14 x 14
// plane (six tiles and four pixels) took as long as eleven whole tiles, a 7 x 7 one as long
// as four.
[[gnu::always_inline]] inline void sumLastTile(const float* image, const Shape& s, const float* weights,
                                               const float* bias, const Unit& unit, float* out) {
    const int start = s.plane - TILE_PIXELS;
    sumTile<TILE_PIXELS>(image, s, weights, bias, unit.channel, start, out, unit.pixel - start);
}

// A tile of a one-pixel plane (a squeeze-excite gain): a dot product a channel, the input
// channels contiguous. The sums are kept in DOT_LANES lanes, one a vector element, as the
// compiler keeps a sum's order and would not spread one sum over a vector itself.
constexpr int DOT_LANES = 16;

[[gnu::always_inline]] inline void dotTile(const float* image, const Shape& s, const float* weights, const float* bias,
                                           int co, float* out) {
    const int blocked = s.inChannels / DOT_LANES * DOT_LANES;
    for (int channel = co; channel < std::min(co + TILE_CHANNELS, s.outChannels); ++channel) {
        const float* row = weights + static_cast<size_t>(channel) * s.inChannels;
        float lanes[DOT_LANES] = {};
        for (int ci = 0; ci < blocked; ci += DOT_LANES)
            for (int k = 0; k < DOT_LANES; ++k) lanes[k] += row[ci + k] * image[ci + k];
        float sum = bias[channel];
        for (int ci = blocked; ci < s.inChannels; ++ci) sum += row[ci] * image[ci];
        for (const float lane : lanes) sum += lane;
        out[channel] = sum;
    }
}

}  // namespace

LM_VECTOR_CLONES void sumUnits(const float* input, float* output, const Shape& s, const float* weights,
                               const float* bias, int first, int last) {
    for (int u = first; u < last; ++u) {
        const Unit unit = unitAt(s, u);
        const float* in = input + static_cast<size_t>(unit.image) * s.inChannels * s.plane;
        float* out = output + static_cast<size_t>(unit.image) * s.outChannels * s.plane;
        if (s.plane == 1)
            dotTile(in, s, weights, bias, unit.channel, out);
        else if (unit.pixels == TILE_PIXELS)
            sumTile<TILE_PIXELS>(in, s, weights, bias, unit.channel, unit.pixel, out);
        else if (s.plane >= TILE_PIXELS)
            sumLastTile(in, s, weights, bias, unit, out);
        else
            sumShortTile(in, s, weights, bias, unit.channel, unit.pixel, unit.pixels, out);
    }
}

}  // namespace lm::pointwise
