#pragma once
// The multiply-adds of the 1 x 1 convolution (pointwise_layer.h), in a source of their own:
// they stand in for OpenCV's optimised convolution kernels, and the sanitizer builds compile
// them as those kernels are built, optimised and uninstrumented (lib/CMakeLists.txt).
//
// The work is cut into units: one image's tile of TILE_PIXELS pixels of a plane by
// TILE_CHANNELS output channels, counted over images, then pixel tiles, then channel tiles,
// so that the units of a stripe share their input tile.

namespace lm::pointwise {

constexpr int TILE_PIXELS = 32;
constexpr int TILE_CHANNELS = 8;

struct Shape {
    int inChannels, outChannels;
    int plane;       // pixels of one channel
    int pixelTiles;  // tiles of TILE_PIXELS over a plane, the last one maybe partial
    int channelTiles;
};

// Where a unit writes: output channels [channel, channel + TILE_CHANNELS), cut at the last
// channel, of one image's pixels [pixel, pixel + pixels), pixels being TILE_PIXELS but at the
// plane's end.
struct Unit {
    int image, channel, pixel, pixels;
};

inline Unit unitAt(const Shape& s, int unit) {
    const int pixel = unit / s.channelTiles % s.pixelTiles * TILE_PIXELS;
    return {unit / s.channelTiles / s.pixelTiles, unit % s.channelTiles * TILE_CHANNELS, pixel,
            s.plane - pixel < TILE_PIXELS ? s.plane - pixel : TILE_PIXELS};
}

// Writes units [first, last) of output = bias + weights . input, the weights in the
// network's layout [C'][C] and the blobs NCHW.
void sumUnits(const float* input, float* output, const Shape& s, const float* weights, const float* bias, int first,
              int last);

}  // namespace lm::pointwise
