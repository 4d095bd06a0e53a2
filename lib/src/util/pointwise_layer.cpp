#include "util/pointwise_layer.h"

#include <algorithm>

#include <opencv2/core/utils/trace.hpp>

#include "analysis_threads.h"
#include "util/layer_window.h"
#include "util/vector_clones.h"

namespace lm {

namespace {

// Output pixels and channels a tile accumulates in registers: 8 x 32 sums, each input
// channel's 32 values feeding eight of them.
constexpr int TILE_PIXELS = 32;
constexpr int TILE_CHANNELS = 8;

struct PointwiseShape {
    int inChannels, outChannels;
    int plane;       // pixels of one channel
    int pixelTiles;  // tiles of TILE_PIXELS over a plane, the last one maybe partial
    int channelTiles;
};

// One tile: output channels [co, co + TILE_CHANNELS) over pixels [p0, p0 + pixels) of one
// image. A full tile has a fixed length so that its sums stay in registers. The weights are
// read in their own layout, [C'][C]: a tile past the last channel repeats the last row and
// keeps none of its sums.
template <int PIXELS>
[[gnu::always_inline]] inline void sumTile(const float* image, const PointwiseShape& s, const float* weights,
                                           const float* bias, int co, int p0, int pixels, float* out) {
    const float* rows[TILE_CHANNELS];
    float sum[TILE_CHANNELS][TILE_PIXELS];
    const int length = PIXELS > 0 ? PIXELS : pixels;
    for (int j = 0; j < TILE_CHANNELS; ++j) {
        const int channel = std::min(co + j, s.outChannels - 1);
        rows[j] = weights + static_cast<size_t>(channel) * s.inChannels;
        for (int x = 0; x < TILE_PIXELS; ++x) sum[j][x] = bias[channel];
    }
    const float* src = image + p0;
    for (int ci = 0; ci < s.inChannels; ++ci, src += s.plane)
        for (int j = 0; j < TILE_CHANNELS; ++j) {
            const float w = rows[j][ci];
            for (int x = 0; x < length; ++x) sum[j][x] += w * src[x];
        }
    for (int j = 0; j < std::min(TILE_CHANNELS, s.outChannels - co); ++j)
        std::copy_n(sum[j], length, out + static_cast<size_t>(co + j) * s.plane + p0);
}

// Units [first, last), counted over images, then pixel tiles, then channel tiles, so that
// the units of a stripe share their input tile.
LM_VECTOR_CLONES void sumUnits(const float* input, float* output, const PointwiseShape& s, const float* weights,
                               const float* bias, int first, int last) {
    for (int u = first; u < last; ++u) {
        const int channelTile = u % s.channelTiles;
        const int pixelTile = u / s.channelTiles % s.pixelTiles;
        const int image = u / s.channelTiles / s.pixelTiles;
        const float* in = input + static_cast<size_t>(image) * s.inChannels * s.plane;
        float* out = output + static_cast<size_t>(image) * s.outChannels * s.plane;
        const int p0 = pixelTile * TILE_PIXELS;
        const int pixels = std::min(TILE_PIXELS, s.plane - p0);
        const int co = channelTile * TILE_CHANNELS;
        if (pixels == TILE_PIXELS)
            sumTile<TILE_PIXELS>(in, s, weights, bias, co, p0, pixels, out);
        else
            sumTile<0>(in, s, weights, bias, co, p0, pixels, out);
    }
}

}  // namespace

PointwiseConvolutionLayer::PointwiseConvolutionLayer(const cv::dnn::LayerParams& params)
    : mOutChannels(params.get<int>("num_output", 0)) {
    setParamsFrom(params);
    const bool biased = params.get<bool>("bias_term", false);
    CV_Assert(mOutChannels > 0 && blobs.size() == (biased ? 2u : 1u) && blobs[0].dims == 4 &&
              blobs[0].size[0] == mOutChannels && blobs[0].size[2] == 1 && blobs[0].size[3] == 1);
    mInChannels = blobs[0].size[1];
    for (const cv::Mat& blob : blobs) CV_Assert(blob.type() == CV_32F && blob.isContinuous());
    // The network's own weights, shared with its params: a copy would double what the
    // layer holds, and 1 x 1 convolutions hold most of a network's weights.
    mWeights = blobs[0];
    mBias = cv::Mat(1, mOutChannels, CV_32F, 0.0f);
    if (biased) {
        CV_Assert(blobs[1].total() == static_cast<size_t>(mOutChannels));
        std::copy_n(blobs[1].ptr<float>(), mOutChannels, mBias.ptr<float>());
    }
}

bool PointwiseConvolutionLayer::tryFuse(cv::Ptr<cv::dnn::Layer>& top) {
    if (mActivation || top.empty()) return false;
    cv::Mat scale, shift;
    top->getScaleShift(scale, shift);
    const auto fits = [this](const cv::Mat& m) {
        return m.empty() || (m.type() == CV_32F && (m.total() == 1 || m.total() == static_cast<size_t>(mOutChannels)));
    };
    if ((scale.empty() && shift.empty()) || !fits(scale) || !fits(shift)) return false;
    mWeights = mWeights.clone();  // the params keep the network's own
    float* bias = mBias.ptr<float>();
    for (int co = 0; co < mOutChannels; ++co) {
        const float factor = scale.empty() ? 1.0f : scale.ptr<float>()[scale.total() == 1 ? 0 : co];
        const float offset = shift.empty() ? 0.0f : shift.ptr<float>()[shift.total() == 1 ? 0 : co];
        float* row = mWeights.ptr<float>() + static_cast<size_t>(co) * mInChannels;
        for (int ci = 0; ci < mInChannels; ++ci) row[ci] *= factor;
        bias[co] = bias[co] * factor + offset;
    }
    return true;
}

bool PointwiseConvolutionLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
                                                std::vector<cv::dnn::MatShape>& outputs,
                                                std::vector<cv::dnn::MatShape>& /*internals*/) const {
    requireOneNchwInput(inputs, mInChannels);
    cv::dnn::MatShape shape = inputs[0];
    shape[1] = mOutChannels;
    outputs.assign(1, shape);
    return false;
}

void PointwiseConvolutionLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                                        std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    const cv::Mat& input = *inputs[0];
    cv::Mat& output = outputs[0];
    requireContinuousFloats(input, output);
    PointwiseShape s{};
    s.inChannels = mInChannels;
    s.outChannels = mOutChannels;
    s.plane = input.size[2] * input.size[3];
    s.pixelTiles = (s.plane + TILE_PIXELS - 1) / TILE_PIXELS;
    s.channelTiles = (mOutChannels + TILE_CHANNELS - 1) / TILE_CHANNELS;
    const float* weights = mWeights.ptr<float>();
    const float* bias = mBias.ptr<float>();
    const float* source = input.ptr<float>();
    float* destination = output.ptr<float>();
    const int units = input.size[0] * s.pixelTiles * s.channelTiles;

    auto computeUnits = [&](const cv::Range& range) {
        sumUnits(source, destination, s, weights, bias, range.start, range.end);
        if (!mActivation) return;
        for (int u = range.start; u < range.end; ++u) {
            const int co = u % s.channelTiles * TILE_CHANNELS;
            const int p0 = u / s.channelTiles % s.pixelTiles * TILE_PIXELS;
            const int image = u / s.channelTiles / s.pixelTiles;
            const int pixels = std::min(TILE_PIXELS, s.plane - p0);
            for (int c = co; c < std::min(co + TILE_CHANNELS, mOutChannels); ++c) {
                float* run = destination + (static_cast<size_t>(image) * mOutChannels + c) * s.plane + p0;
                mActivation->forwardSlice(run, run, pixels, s.plane, c, c + 1);
            }
        }
    };
    // About 256 K multiply-adds a stripe.
    const double work = static_cast<double>(output.total()) * mInChannels;
    analysis_threads::parallelFor(cv::Range(0, units), computeUnits, stripesFor(work, 256 * 1024, units));
}

}  // namespace lm
