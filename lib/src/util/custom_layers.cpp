#include "util/custom_layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <opencv2/core/utils/trace.hpp>

#include "analysis_threads.h"
#include "util/channel_scale_layer.h"
#include "util/depthwise_layer.h"
#include "util/detection_output_layer.h"
#include "util/hard_swish_layer.h"
#include "util/input_convolution_layer.h"
#include "util/max_pooling_layer.h"
#include "util/pointwise_layer.h"
#include "util/residual_block_layer.h"
#include "util/residual_chain_layer.h"
#include "util/resize_layer.h"

namespace lm {

namespace {

// One image, as one row of values, to zero mean and unit deviation.
void standardizeImage(const cv::Mat& input, cv::Mat& output) {
    cv::Scalar mean, stddev;
    cv::meanStdDev(input, mean, stddev);
    const double count = static_cast<double>(input.total());
    const double divisor = std::max(1.0 / std::sqrt(count), stddev[0]);
    // (x - m) / d in double precision, so that a constant blob comes out as exact zeros.
    cv::Mat standardized;
    input.convertTo(standardized, CV_64F);
    standardized -= mean[0];
    standardized /= divisor;
    standardized.convertTo(output, output.type());
}

}  // namespace

ImageStandardizationLayer::ImageStandardizationLayer(const cv::dnn::LayerParams& params) { setParamsFrom(params); }

bool ImageStandardizationLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                                                std::vector<cv::dnn::MatShape>& outputs,
                                                std::vector<cv::dnn::MatShape>& internals) const {
    // The failed condition's text is the error callers see: its spacing is part of it.
    // clang-format off
    CV_Assert(inputs.size() == static_cast<size_t>( 1 ));
    // A shape without a channel axis cannot be checked for three channels.
    CV_Assert(inputs[0].size() >= static_cast<size_t>( 2 ));
    CV_Assert(inputs[0][1] == static_cast<size_t>( 3 ));
    // clang-format on
    return cv::dnn::Layer::getMemoryShapes(inputs, requiredOutputs, outputs, internals);
}

void ImageStandardizationLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                                        std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    const cv::Mat& input = *inputs[0];
    CV_Assert(input.isContinuous());

    // Each image of a batch on its own statistics, as it would be in a batch of one.
    const int images = input.size[0];
    const cv::Mat inputRows = input.reshape(1, images);
    cv::Mat outputRows = outputs[0].reshape(1, images);
    for (int i = 0; i < images; ++i) {
        cv::Mat outputRow = outputRows.row(i);
        standardizeImage(inputRows.row(i), outputRow);
    }
}

ZeroPadLayer::ZeroPadLayer(const cv::dnn::LayerParams& params)
    : mTop(params.get<int>("pad_t", 0)),
      mBottom(params.get<int>("pad_b", 0)),
      mLeft(params.get<int>("pad_l", 0)),
      mRight(params.get<int>("pad_r", 0)) {
    setParamsFrom(params);
    CV_Assert(mTop >= 0 && mBottom >= 0 && mLeft >= 0 && mRight >= 0);
}

bool ZeroPadLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
                                   std::vector<cv::dnn::MatShape>& outputs,
                                   std::vector<cv::dnn::MatShape>& /*internals*/) const {
    // clang-format off
    CV_Assert(inputs.size() == static_cast<size_t>( 1 ));
    CV_Assert(inputs[0].size() == static_cast<size_t>( 4 ));
    // clang-format on
    cv::dnn::MatShape padded = inputs[0];
    padded[2] += mTop + mBottom;
    padded[3] += mLeft + mRight;
    outputs.assign(1, padded);
    return false;
}

void ZeroPadLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                           std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    const cv::Mat& input = *inputs[0];
    cv::Mat& output = outputs[0];
    CV_Assert(input.isContinuous() && output.isContinuous() && input.type() == CV_32F && output.type() == CV_32F);
    const int height = input.size[2], width = input.size[3];
    const int outHeight = output.size[2], outWidth = output.size[3];
    const int rows = input.size[0] * input.size[1] * outHeight;
    const float* source = input.ptr<float>();
    float* destination = output.ptr<float>();

    // Every output row is written once: zeros, or zeros around one input row.
    auto padRows = [&](const cv::Range& range) {
        for (int row = range.start; row < range.end; ++row) {
            float* out = destination + static_cast<size_t>(row) * outWidth;
            const int plane = row / outHeight, y = row % outHeight - mTop;
            if (y < 0 || y >= height) {
                std::fill(out, out + outWidth, 0.0f);
                continue;
            }
            std::fill(out, out + mLeft, 0.0f);
            std::memcpy(out + mLeft, source + (static_cast<size_t>(plane) * height + y) * width, width * sizeof(float));
            std::fill(out + mLeft + width, out + outWidth, 0.0f);
        }
    };
    // Stripes of about 256 KiB: small blobs stay on the calling thread, and a detector's
    // large maps go out in a few stripes a core.
    const double stripes = std::ceil(static_cast<double>(output.total()) / (64 * 1024));
    analysis_threads::parallelFor(cv::Range(0, rows), padRows, std::min<double>(stripes, rows));
}

void registerCustomLayers() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        cv::dnn::LayerFactory::registerLayer("ImageStandardization", ImageStandardizationLayer::create);
        cv::dnn::LayerFactory::registerLayer("ZeroPad", ZeroPadLayer::create);
        cv::dnn::LayerFactory::registerLayer("DepthwiseConvolution", DepthwiseConvolutionLayer::create);
        cv::dnn::LayerFactory::registerLayer("DepthwiseResidualBlock", DepthwiseResidualBlockLayer::create);
        cv::dnn::LayerFactory::registerLayer("DepthwiseResidualChain", DepthwiseResidualChainLayer::create);
        cv::dnn::LayerFactory::registerLayer("InputConvolution", InputConvolutionLayer::create);
        cv::dnn::LayerFactory::registerLayer("PointwiseConvolution", PointwiseConvolutionLayer::create);
        cv::dnn::LayerFactory::registerLayer("MaxPooling", MaxPoolingLayer::create);
        cv::dnn::LayerFactory::registerLayer("BilinearResize", BilinearResizeLayer::create);
        cv::dnn::LayerFactory::registerLayer("ChannelScale", ChannelScaleLayer::create);
        cv::dnn::LayerFactory::registerLayer("VectorHardSwish", VectorHardSwishLayer::create);
        cv::dnn::LayerFactory::registerLayer("ScoredDetectionOutput", ScoredDetectionOutputLayer::create);
    });
}

}  // namespace lm
