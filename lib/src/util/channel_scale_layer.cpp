#include "util/channel_scale_layer.h"

#include <opencv2/core/utils/trace.hpp>
#include <opencv2/dnn/shape_utils.hpp>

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

ChannelScaleLayer::ChannelScaleLayer(const cv::dnn::LayerParams& params) : mAxis(params.get<int>("axis", 1)) {
    setParamsFrom(params);
    CV_Assert(mAxis >= 0);
}

cv::Ptr<cv::dnn::Layer> ChannelScaleLayer::create(cv::dnn::LayerParams& params) {
    return cv::Ptr<cv::dnn::Layer>(new ChannelScaleLayer(params));
}

bool ChannelScaleLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
                                        std::vector<cv::dnn::MatShape>& outputs,
                                        std::vector<cv::dnn::MatShape>& /*internals*/) const {
    CV_Assert(inputs.size() == 2);
    planesOf(inputs[0], inputs[1], mAxis);
    outputs.assign(1, inputs[0]);
    return true;  // each value is read once before it is written: in place is safe
}

void ChannelScaleLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                                std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    const cv::Mat& input = *inputs[0];
    const cv::Mat& gains = *inputs[1];
    cv::Mat& output = outputs[0];
    requireContinuousFloats(input, output);
    CV_Assert(gains.isContinuous() && gains.type() == CV_32F);
    const Planes planes = planesOf(cv::dnn::shape(input), cv::dnn::shape(gains), mAxis);
    const float* source = input.ptr<float>();
    const float* gain = gains.ptr<float>();
    float* destination = output.ptr<float>();
    auto scalePlanes = [&](const cv::Range& range) {
        for (int p = range.start; p < range.end; ++p) {
            const float g = gain[static_cast<size_t>(p) % planes.gains];
            const float* in = source + p * planes.length;
            float* out = destination + p * planes.length;
            for (size_t i = 0; i < planes.length; ++i) out[i] = in[i] * g;
        }
    };
    const int count = static_cast<int>(planes.count);
    // About 32 K values a stripe.
    cv::parallel_for_(cv::Range(0, count), scalePlanes, stripesFor(static_cast<double>(input.total()), 32 * 1024, count));
}

void ChannelScaleLayer::forward(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs,
                                cv::OutputArrayOfArrays internals) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    forward_fallback(inputs, outputs, internals);
}

}  // namespace lm
