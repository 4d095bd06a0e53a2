#pragma once
// What every dnn layer of the project's own shares with the others: the factory function that
// OpenCV's layer registry calls, and the forward over input arrays, which hands the blobs to
// the layer's forward over Mat pointers (the one each layer writes).

#include <opencv2/core/utils/trace.hpp>
#include <opencv2/dnn.hpp>

namespace lm {

template <typename Derived>
class OwnLayer : public cv::dnn::Layer {
public:
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
        return cv::Ptr<cv::dnn::Layer>(new Derived(params));
    }

    void forward(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs,
                 cv::OutputArrayOfArrays internals) override {
        CV_TRACE_FUNCTION();
        CV_TRACE_ARG_VALUE(name, "name", name.c_str());
        forward_fallback(inputs, outputs, internals);
    }
    using cv::dnn::Layer::forward;
};

}  // namespace lm
