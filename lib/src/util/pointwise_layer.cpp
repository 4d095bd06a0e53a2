/*
 * Builds and runs the 1 x 1 convolution layer. The constructor checks the params and blobs and
 * keeps the weights and a bias row; tryFuse may fold a following scale and shift into a private
 * copy of both; getMemoryShapes fixes the output and, at stride 2, one internal blob for the
 * subsampled input. forward fills that blob first when striding, then cuts the batch into tile
 * units that pointwise::sumUnits computes in parallel stripes. Each stripe then adds the second
 * input and runs the activation over the units it has just written.
 */
#include "util/pointwise_layer.h"

#include <algorithm>

#include <opencv2/core/utils/trace.hpp>

#include "analysis_threads.h"
#include "util/layer_window.h"
#include "util/pointwise_kernel.h"

namespace lm {

PointwiseConvolutionLayer::PointwiseConvolutionLayer(const cv::dnn::LayerParams& params)
    : mOutChannels(params.get<int>("num_output", 0)),
      mStride(params.get<int>("stride_h", 1)),
      mSumsInput(params.get<bool>("sum_input", false)) {
    setParamsFrom(params);
    // Only stride_h is kept, so stride_w must equal it; copyStrided handles only every other row
    // and column, hence 1 or 2.
    CV_Assert((mStride == 1 || mStride == 2) && params.get<int>("stride_w", 1) == mStride);
    const bool biased = params.get<bool>("bias_term", false);
    CV_Assert(mOutChannels > 0 && blobs.size() == (biased ? 2u : 1u) && blobs[0].dims == 4 &&
              blobs[0].size[0] == mOutChannels && blobs[0].size[2] == 1 && blobs[0].size[3] == 1);
    mInChannels = blobs[0].size[1];
    for (const cv::Mat& blob : blobs) CV_Assert(blob.type() == CV_32F && blob.isContinuous());
    // The network's own weights, shared with its params: a copy would double what the
    // layer holds, and 1 x 1 convolutions hold most of a network's weights.
    mWeights = blobs[0];
    // The bias is always mOutChannels floats, zeros without bias_term, so neither the kernel nor
    // tryFuse tests for its absence; being a copy, tryFuse can rewrite it without touching the
    // params' blob.
    mBias = cv::Mat(1, mOutChannels, CV_32F, 0.0f);
    if (biased) {
        CV_Assert(blobs[1].total() == static_cast<size_t>(mOutChannels));
        std::copy_n(blobs[1].ptr<float>(), mOutChannels, mBias.ptr<float>());
    }
}

bool PointwiseConvolutionLayer::tryFuse(cv::Ptr<cv::dnn::Layer>& top) {
    // Refused once an activation is fused, as the scale would then follow it, and with a second
    // input, which the scale would also have to scale.
    if (mActivation || mSumsInput || top.empty()) return false;
    cv::Mat scale, shift;
    top->getScaleShift(scale, shift);
    const auto fits = [this](const cv::Mat& m) {
        return m.empty() || (m.type() == CV_32F && (m.total() == 1 || m.total() == static_cast<size_t>(mOutChannels)));
    };
    // A single value applies to every channel, mOutChannels values one to each; any other count,
    // or neither, is left to OpenCV.
    if ((scale.empty() && shift.empty()) || !fits(scale) || !fits(shift)) return false;
    mWeights = mWeights.clone();  // the params keep the network's own
    float* bias = mBias.ptr<float>();
    for (int co = 0; co < mOutChannels; ++co) {
        // With scale 2 and shift 0.5 on channel co, row w and bias b become 2w and 2b + 0.5,
        // giving 2(w.x + b) + 0.5 directly.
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
                                                std::vector<cv::dnn::MatShape>& internals) const {
    CV_Assert(inputs.size() == (mSumsInput ? 2u : 1u));
    requireOneNchwInput({inputs[0]}, mInChannels);
    cv::dnn::MatShape strided = inputs[0];
    // Output size of a 1 x 1 window without pads is ceil(H / stride): 7 rows at stride 2 give (7 -
    // 1) / 2 + 1 = 4, rows 0, 2, 4 and 6.
    strided[2] = (strided[2] - 1) / mStride + 1;
    strided[3] = (strided[3] - 1) / mStride + 1;
    // At stride 1 no internal blob is requested, so forward reads the input itself and never
    // touches internals[0].
    if (mStride > 1) internals.assign(1, strided);
    cv::dnn::MatShape shape = strided;
    shape[1] = mOutChannels;
    // The second input must match the output exactly, since finishTile adds it at the same offsets
    // element by element.
    if (mSumsInput) CV_Assert(inputs[1] == shape);
    outputs.assign(1, shape);
    return false;
}

// Every other row and column of each plane of `input` into `strided`.
void PointwiseConvolutionLayer::copyStrided(const cv::Mat& input, cv::Mat& strided) const {
    requireContinuousFloats(input, strided);
    const int height = input.size[2], width = input.size[3];
    const int outHeight = strided.size[2], outWidth = strided.size[3];
    const int planes = input.size[0] * input.size[1];
    const float* from = input.ptr<float>();
    float* to = strided.ptr<float>();
    analysis_threads::parallelFor(cv::Range(0, planes), [&](const cv::Range& range) {
        for (int p = range.start; p < range.end; ++p)
            for (int y = 0; y < outHeight; ++y) {
                // Strided row y comes from input row 2y and column x from column 2x; both stay in
                // range because outHeight and outWidth are ceil(size / 2).
                const float* row = from + (static_cast<size_t>(p) * height + static_cast<size_t>(y) * 2) * width;
                float* out = to + (static_cast<size_t>(p) * outHeight + y) * outWidth;
                for (int x = 0; x < outWidth; ++x) out[x] = row[x * 2];
            }
    });
}

void PointwiseConvolutionLayer::finishTile(float* image, const float* addend, int plane, int first, int last, int pixel,
                                           int pixels) const {
    for (int c = first; c < last; ++c) {
        float* run = image + static_cast<size_t>(c) * plane + pixel;
        // The addend goes in before the activation, so a fused ReLU clips the sum, not the
        // convolution alone.
        if (addend) {
            const float* add = addend + static_cast<size_t>(c) * plane + pixel;
            for (int x = 0; x < pixels; ++x) run[x] += add[x];
        }
        // The activation sees one channel, c to c + 1, over `pixels` contiguous values, with the
        // plane as its channel stride.
        if (mActivation) mActivation->forwardSlice(run, run, pixels, plane, c, c + 1);
    }
}

void PointwiseConvolutionLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                                        std::vector<cv::Mat>& internals) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    // The strided copy must be complete before any unit runs, since a unit reads its tile from
    // every input channel's plane.
    if (mStride > 1) copyStrided(*inputs[0], internals[0]);
    const cv::Mat& input = mStride > 1 ? internals[0] : *inputs[0];
    cv::Mat& output = outputs[0];
    requireContinuousFloats(input, output);
    const float* addend = nullptr;
    if (mSumsInput) {
        requireContinuousFloats(*inputs[1], output);
        addend = inputs[1]->ptr<float>();
    }
    pointwise::Shape s{};
    s.inChannels = mInChannels;
    s.outChannels = mOutChannels;
    s.plane = input.size[2] * input.size[3];
    s.pixelTiles = (s.plane + pointwise::TILE_PIXELS - 1) / pointwise::TILE_PIXELS;
    s.channelTiles = (mOutChannels + pointwise::TILE_CHANNELS - 1) / pointwise::TILE_CHANNELS;
    const float* weights = mWeights.ptr<float>();
    const float* bias = mBias.ptr<float>();
    const float* source = input.ptr<float>();
    float* destination = output.ptr<float>();
    // Units count images, then pixel tiles, then channel tiles: one image, a 14 x 14 plane (196
    // pixels, 7 tiles) and 24 output channels (3 tiles) give 21 units.
    const int units = input.size[0] * s.pixelTiles * s.channelTiles;

    auto computeUnits = [&](const cv::Range& range) {
        pointwise::sumUnits(source, destination, s, weights, bias, range.start, range.end);
        // Without an activation or addend the kernel's sums are already the output.
        if (!mActivation && !addend) return;
        // Each unit's tile is written only by this stripe, so finishing it here cannot race with
        // another thread.
        for (int u = range.start; u < range.end; ++u) {
            const pointwise::Unit unit = pointwise::unitAt(s, u);
            const size_t image = static_cast<size_t>(unit.image) * mOutChannels * s.plane;
            finishTile(destination + image, addend ? addend + image : nullptr, s.plane, unit.channel,
                       std::min(unit.channel + pointwise::TILE_CHANNELS, mOutChannels), unit.pixel, unit.pixels);
        }
    };
    // About 256 K multiply-adds a stripe.
    const double work = static_cast<double>(output.total()) * mInChannels;
    analysis_threads::parallelFor(cv::Range(0, units), computeUnits, stripesFor(work, 256 * 1024, units));
}

}  // namespace lm
