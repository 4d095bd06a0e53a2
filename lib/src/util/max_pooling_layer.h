#pragma once
// "MaxPooling": the maximum of each window of a map, a window's rows and columns that fall
// in the pads left out. OpenCV's Pooling runs one channel's rows at a time with
// cv::parallel_for_, of which one runs in parallel at a time in the whole process: while the
// face estimators run side by side, the max pools of the age/gender and smile networks took
// a twelfth of their pass on one thread. This layer takes the maximum of a window's rows
// first, a whole row at a time, and spreads the planes over the analysis threads whatever
// else runs there (analysis_threads::parallelFor).
//
// Params, as OpenCV's Pooling takes them: "kernel_h", "kernel_w", "stride_h", "stride_w",
// "pad_t", "pad_l", "pad_b", "pad_r"; the output's size is rounded down. Every pad is
// smaller than the kernel, so that every window holds a value of the map. The IR reader
// builds this layer for every such MaxPool that no block of its own takes in.

#include <opencv2/dnn.hpp>

#include "util/own_layer.h"

namespace lm {

class MaxPoolingLayer : public OwnLayer<MaxPoolingLayer> {
public:
    explicit MaxPoolingLayer(const cv::dnn::LayerParams& params);
    ~MaxPoolingLayer() override = default;

    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;

    // Whether a Pooling layer's params describe a window this layer takes.
    static bool takes(const cv::dnn::LayerParams& params);

    struct Window {
        int kernel[2], stride[2], padBegin[2], padEnd[2];  // rows, then columns
    };

private:
    Window mWindow{};
};

}  // namespace lm
