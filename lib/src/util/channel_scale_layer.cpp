#include "util/channel_scale_layer.h"

#include <algorithm>

#include <opencv2/core/utils/trace.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include "analysis_threads.h"
#include "util/layer_window.h"

namespace lm {

namespace {

// How the first input splits into planes that each take one gain: the gains span the axes
// from `axis` to the first axis at which their count is reached.
struct Planes {
    size_t gains = 0;   // values of the second input
    size_t count = 0;   // planes of the first input
    size_t length = 0;  // values in each plane
};

Planes planesOf(const cv::dnn::MatShape& x, const cv::dnn::MatShape& gains, int axis) {
    const int dims = static_cast<int>(x.size());
    CV_Assert(axis >= 0 && axis < dims);
    const size_t gainCount = static_cast<size_t>(cv::dnn::total(gains));
    CV_Assert(gainCount > 0);
    for (int end = axis + 1; end <= dims; ++end) {
        if (static_cast<size_t>(cv::dnn::total(x, axis, end)) != gainCount) continue;
        Planes p;
        p.gains = gainCount;
        p.count = static_cast<size_t>(cv::dnn::total(x, 0, end));
        p.length = end < dims ? static_cast<size_t>(cv::dnn::total(x, end)) : 1;
        return p;
    }
    CV_Error(cv::Error::StsBadSize, "ChannelScale: the gains span no block of the input's axes from its axis");
}

}  // namespace

ChannelScaleLayer::ChannelScaleLayer(const cv::dnn::LayerParams& params)
    : mAxis(params.get<int>("axis", 1)), mOwnWeights(!params.blobs.empty()) {
    setParamsFrom(params);
    CV_Assert(mAxis >= 0);
    const bool biased = params.get<bool>("bias_term", false);
    CV_Assert(biased ? blobs.size() == 2 : blobs.size() <= 1);
    if (biased) CV_Assert(blobs[0].total() == blobs[1].total());
    for (const cv::Mat& blob : blobs) CV_Assert(blob.type() == CV_32F && blob.isContinuous());
}

bool ChannelScaleLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
                                        std::vector<cv::dnn::MatShape>& outputs,
                                        std::vector<cv::dnn::MatShape>& /*internals*/) const {
    CV_Assert(inputs.size() == (mOwnWeights ? 1u : 2u));
    planesOf(inputs[0], mOwnWeights ? cv::dnn::shape(blobs[0]) : inputs[1], mAxis);
    outputs.assign(1, inputs[0]);
    return true;  // each value is read once before it is written: in place is safe
}

void ChannelScaleLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                                std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    const cv::Mat& input = *inputs[0];
    const cv::Mat& gains = mOwnWeights ? blobs[0] : *inputs[1];
    cv::Mat& output = outputs[0];
    requireContinuousFloats(input, output);
    CV_Assert(gains.isContinuous() && gains.type() == CV_32F);
    const Planes planes = planesOf(cv::dnn::shape(input), cv::dnn::shape(gains), mAxis);
    const float* source = input.ptr<float>();
    const float* gain = gains.ptr<float>();
    const float* bias = blobs.size() == 2 ? blobs[1].ptr<float>() : nullptr;
    float* destination = output.ptr<float>();
    // A unit is a run of at most CHUNK values of one plane, so that an image's few large
    // planes spread over the threads as well as a map's many small ones.
    constexpr size_t CHUNK = 16 * 1024;
    const size_t chunksPerPlane = (planes.length + CHUNK - 1) / CHUNK;
    auto scaleChunks = [&](const cv::Range& range) {
        for (int unit = range.start; unit < range.end; ++unit) {
            const size_t p = static_cast<size_t>(unit) / chunksPerPlane,
                         chunk = static_cast<size_t>(unit) % chunksPerPlane;
            const size_t k = p % planes.gains;
            const float g = gain[k], b = bias ? bias[k] : 0.0f;
            const size_t begin = p * planes.length + chunk * CHUNK;
            const size_t end = p * planes.length + std::min(planes.length, (chunk + 1) * CHUNK);
            for (size_t i = begin; i < end; ++i) destination[i] = source[i] * g + b;
        }
    };
    const int units = static_cast<int>(planes.count * chunksPerPlane);
    // About 32 K values a stripe.
    analysis_threads::parallelFor(cv::Range(0, units), scaleChunks,
                                  stripesFor(static_cast<double>(input.total()), 32 * 1024, units));
}

}  // namespace lm
