#include "util/hard_swish_layer.h"

#include <algorithm>

#include <opencv2/core/utils/trace.hpp>

#include "analysis_threads.h"
#include "util/layer_window.h"
#include "util/vector_clones.h"

namespace lm {

namespace {

// Without branches, so that the compiler turns the loop into vector code.
LM_VECTOR_CLONES void hardSwish(const float* source, float* destination, size_t count) {
    constexpr float SIXTH = 1.0f / 6.0f;
    for (size_t i = 0; i < count; ++i) {
        const float x = source[i];
        destination[i] = x * std::min(std::max(x * SIXTH + 0.5f, 0.0f), 1.0f);
    }
}

}  // namespace

VectorHardSwishLayer::VectorHardSwishLayer(const cv::dnn::LayerParams& params) { setParamsFrom(params); }

void VectorHardSwishLayer::forwardSlice(const float* src, float* dst, int len, size_t planeSize, int cn0,
                                        int cn1) const {
    // OpenCV's convolution hands over runs of zero or fewer values where a stripe of its
    // threads ends past the plane.
    if (len <= 0) return;
    for (int channel = cn0; channel < cn1; ++channel, src += planeSize, dst += planeSize)
        hardSwish(src, dst, static_cast<size_t>(len));
}

bool VectorHardSwishLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
                                           std::vector<cv::dnn::MatShape>& outputs,
                                           std::vector<cv::dnn::MatShape>& /*internals*/) const {
    CV_Assert(inputs.size() == 1);
    outputs.assign(1, inputs[0]);
    return true;  // each value is read before it is written: in place is safe
}

void VectorHardSwishLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                                   std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    const cv::Mat& input = *inputs[0];
    cv::Mat& output = outputs[0];
    requireContinuousFloats(input, output);
    const float* source = input.ptr<float>();
    float* destination = output.ptr<float>();
    // Runs of CHUNK values, about 32 K values a stripe.
    constexpr size_t CHUNK = 4 * 1024;
    const size_t total = input.total();
    const int chunks = static_cast<int>((total + CHUNK - 1) / CHUNK);
    auto swishChunks = [&](const cv::Range& range) {
        const size_t begin = static_cast<size_t>(range.start) * CHUNK;
        const size_t end = std::min(total, static_cast<size_t>(range.end) * CHUNK);
        hardSwish(source + begin, destination + begin, end - begin);
    };
    analysis_threads::parallelFor(cv::Range(0, chunks), swishChunks,
                                  stripesFor(static_cast<double>(total), 32 * 1024, chunks));
}

}  // namespace lm
