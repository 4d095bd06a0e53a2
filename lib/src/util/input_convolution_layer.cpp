#include "util/input_convolution_layer.h"

#include <algorithm>
#include <vector>

#include <opencv2/core/utils/trace.hpp>

#include "analysis_threads.h"
#include "util/layer_window.h"
#include "util/vector_clones.h"

namespace lm {

namespace {

// Output pixels and channels a tile accumulates in registers: 8 x 32 sums, each tap's input
// values feeding eight of them.
constexpr int TILE_PIXELS = 32;
constexpr int TILE_CHANNELS = 8;

struct ConvShape {
    int inChannels, outChannels, kernel, stride;
    int height, width, outHeight, outWidth;
    int padTop, padLeft;
    int phaseLength;  // values of one column phase of an input row, padded for the last tile
    size_t plane() const { return static_cast<size_t>(height) * width; }
    size_t outPlane() const { return static_cast<size_t>(outHeight) * outWidth; }
};

// phase[j] = from[j * stride] for j in [first, last), the stride 1 or 2: spelled out, the
// stride of 2 lets the compiler gather the values with vector shuffles, not one at a time.
[[gnu::always_inline]] inline void copyPhase(const float* from, int stride, int first, int last, float* phase) {
    if (stride == 1) {
        std::copy(from + first, from + last, phase + first);
    } else {
        for (int j = first; j < last; ++j) phase[j] = from[2 * j];
    }
}

// The input rows under output row oy, channel by channel and tap row by tap row, each split
// into its `stride` column phases: phase p holds the columns x * stride + p - padLeft, zeros
// outside the image, so tap kx of output column ox is value ox + kx / stride of phase kx % stride.
[[gnu::always_inline]] inline void splitRows(const float* image, const ConvShape& s, int oy, float* phases) {
    for (int c = 0; c < s.inChannels; ++c)
        for (int ky = 0; ky < s.kernel; ++ky) {
            const int y = oy * s.stride + ky - s.padTop;
            const bool inside = y >= 0 && y < s.height;
            const float* row = image + c * s.plane() + static_cast<size_t>(inside ? y : 0) * s.width;
            for (int p = 0; p < s.stride; ++p) {
                float* phase = phases + ((static_cast<size_t>(c) * s.kernel + ky) * s.stride + p) * s.phaseLength;
                // Values j of the phase that lie in the image: j * stride + p - padLeft in [0, width).
                const int offset = p - s.padLeft;
                const int first =
                    inside ? std::min(s.phaseLength, std::max(0, (-offset + s.stride - 1) / s.stride)) : 0;
                const int end = s.width - 1 - offset < 0 ? 0 : (s.width - 1 - offset) / s.stride + 1;
                const int last = inside ? std::max(first, std::min(s.phaseLength, end)) : 0;
                std::fill(phase, phase + first, 0.0f);
                copyPhase(row + offset, s.stride, first, last, phase);
                std::fill(phase + last, phase + s.phaseLength, 0.0f);
            }
        }
}

// Output row oy of every output channel, before the activation. `tiles` holds the weights
// tile by tile of TILE_CHANNELS output channels (zeros past the last), tap by tap.
[[gnu::always_inline]] inline void convolveRow(const float* phases, const ConvShape& s, const float* tiles,
                                               const float* bias, const int* tapStarts, int oy, float* out) {
    const int taps = s.inChannels * s.kernel * s.kernel;
    for (int x0 = 0; x0 < s.outWidth; x0 += TILE_PIXELS) {
        const int pixels = std::min(TILE_PIXELS, s.outWidth - x0);
        for (int co = 0; co < s.outChannels; co += TILE_CHANNELS) {
            float sum[TILE_CHANNELS][TILE_PIXELS];
            for (int j = 0; j < TILE_CHANNELS; ++j)
                for (int x = 0; x < TILE_PIXELS; ++x) sum[j][x] = bias[co + j];
            const float* w = tiles + static_cast<size_t>(co) * taps;
            for (int tap = 0; tap < taps; ++tap, w += TILE_CHANNELS) {
                const float* src = phases + tapStarts[tap] + x0;
                for (int j = 0; j < TILE_CHANNELS; ++j)
                    for (int x = 0; x < TILE_PIXELS; ++x) sum[j][x] += w[j] * src[x];
            }
            for (int j = 0; j < std::min(TILE_CHANNELS, s.outChannels - co); ++j)
                std::copy_n(sum[j], pixels, out + (co + j) * s.outPlane() + static_cast<size_t>(oy) * s.outWidth + x0);
        }
    }
}

// Output rows [first, last) of the batch, counted over images then rows.
LM_VECTOR_CLONES void convolveRows(const float* input, float* output, const ConvShape& s, const float* tiles,
                                   const float* bias, int first, int last, float* phases) {
    // Where each tap's values start in the phases (tap: channel, then ky, then kx), worked out
    // once: a division by a stride known only at run time, at every tap, held up the sums.
    int tapStarts[InputConvolutionLayer::MAX_INPUT_CHANNELS * InputConvolutionLayer::MAX_KERNEL *
                  InputConvolutionLayer::MAX_KERNEL];
    for (int row = 0, tap = 0; row < s.inChannels * s.kernel; ++row)  // row: channel * kernel + ky
        for (int kx = 0; kx < s.kernel; ++kx, ++tap)
            tapStarts[tap] = (row * s.stride + kx % s.stride) * s.phaseLength + kx / s.stride;
    for (int r = first; r < last; ++r) {
        const int image = r / s.outHeight, oy = r % s.outHeight;
        splitRows(input + image * s.inChannels * s.plane(), s, oy, phases);
        convolveRow(phases, s, tiles, bias, tapStarts, oy, output + image * s.outChannels * s.outPlane());
    }
}

}  // namespace

InputConvolutionLayer::InputConvolutionLayer(const cv::dnn::LayerParams& params)
    : mOutChannels(params.get<int>("num_output", 0)), mWindow(LayerWindow::fromParams(params)) {
    setParamsFrom(params);
    const int kernel = mWindow.kernel;
    CV_Assert(mOutChannels > 0 && kernel <= MAX_KERNEL && (mWindow.stride == 1 || mWindow.stride == 2));
    for (const int pad : {mWindow.padTop, mWindow.padBottom, mWindow.padLeft, mWindow.padRight})
        CV_Assert(pad < kernel);
    const bool biased = params.get<bool>("bias_term", false);
    CV_Assert(blobs.size() == (biased ? 2u : 1u) && blobs[0].dims == 4 && blobs[0].size[0] == mOutChannels);
    mInChannels = blobs[0].size[1];
    CV_Assert(mInChannels > 0 && mInChannels <= MAX_INPUT_CHANNELS);
    CV_Assert(blobs[0].size[2] == kernel && blobs[0].size[3] == kernel);
    for (const cv::Mat& blob : blobs) CV_Assert(blob.type() == CV_32F && blob.isContinuous());
    // Weights and bias padded with zeros to whole tiles of output channels, the weights of a
    // tile tap by tap, so that the row loop reads them in order.
    const int padded = (mOutChannels + TILE_CHANNELS - 1) / TILE_CHANNELS * TILE_CHANNELS;
    const int taps = mInChannels * kernel * kernel;
    mBias = cv::Mat(1, padded, CV_32F, 0.0f);
    if (biased) {
        CV_Assert(blobs[1].total() == static_cast<size_t>(mOutChannels));
        std::copy_n(blobs[1].ptr<float>(), mOutChannels, mBias.ptr<float>());
    }
    mWeightTiles = cv::Mat(1, padded * taps, CV_32F, 0.0f);
    const float* weights = blobs[0].ptr<float>();
    float* tiles = mWeightTiles.ptr<float>();
    for (int co = 0; co < mOutChannels; ++co)
        for (int tap = 0; tap < taps; ++tap)
            tiles[(static_cast<size_t>(co / TILE_CHANNELS) * taps + tap) * TILE_CHANNELS + co % TILE_CHANNELS] =
                weights[static_cast<size_t>(co) * taps + tap];
}

bool InputConvolutionLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
                                            std::vector<cv::dnn::MatShape>& outputs,
                                            std::vector<cv::dnn::MatShape>& /*internals*/) const {
    requireOneNchwInput(inputs, mInChannels);
    outputs.assign(1, mWindow.outputShape(inputs[0], mOutChannels));
    return false;
}

void InputConvolutionLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                                    std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    const cv::Mat& input = *inputs[0];
    cv::Mat& output = outputs[0];
    requireContinuousFloats(input, output);
    ConvShape s{};
    s.inChannels = mInChannels;
    s.outChannels = mOutChannels;
    s.kernel = mWindow.kernel;
    s.stride = mWindow.stride;
    s.height = input.size[2];
    s.width = input.size[3];
    s.outHeight = output.size[2];
    s.outWidth = output.size[3];
    s.padTop = mWindow.padTop;
    s.padLeft = mWindow.padLeft;
    const int pixelTiles = (s.outWidth + TILE_PIXELS - 1) / TILE_PIXELS;
    s.phaseLength = pixelTiles * TILE_PIXELS + (s.kernel - 1) / s.stride;
    const float* tiles = mWeightTiles.ptr<float>();
    const float* bias = mBias.ptr<float>();
    const float* source = input.ptr<float>();
    float* destination = output.ptr<float>();
    const int rows = input.size[0] * s.outHeight;

    auto computeRows = [&](const cv::Range& range) {
        std::vector<float> phases(static_cast<size_t>(mInChannels) * s.kernel * s.stride * s.phaseLength);
        convolveRows(source, destination, s, tiles, bias, range.start, range.end, phases.data());
        if (!mActivation) return;
        for (int r = range.start; r < range.end; ++r) {
            const int image = r / s.outHeight, oy = r % s.outHeight;
            for (int c = 0; c < mOutChannels; ++c) {
                float* row = destination + (static_cast<size_t>(image) * mOutChannels + c) * s.outPlane() +
                             static_cast<size_t>(oy) * s.outWidth;
                mActivation->forwardSlice(row, row, s.outWidth, s.outPlane(), c, c + 1);
            }
        }
    };
    // About 256 K multiply-adds a stripe.
    const double work = static_cast<double>(output.total()) * mInChannels * s.kernel * s.kernel;
    analysis_threads::parallelFor(cv::Range(0, rows), computeRows, stripesFor(work, 256 * 1024, rows));
}

}  // namespace lm
