#pragma once
// What every dnn layer of the project's own shares with the others: the factory function that
// OpenCV's layer registry calls, and the forward over input arrays, which hands the blobs to
// the layer's forward over Mat pointers (the one each layer writes). A layer that applies the
// activation after it derives from OwnLayerWithActivation; an activation, which OpenCV hands
// to the layer before it, derives from OwnLayer<Derived, cv::dnn::ActivationLayer>.

#include <opencv2/core/utils/trace.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>

namespace lm {

template <typename Derived, typename Base = cv::dnn::Layer>
class OwnLayer : public Base {
public:
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
        return cv::Ptr<cv::dnn::Layer>(new Derived(params));
    }

    void forward(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs,
                 cv::OutputArrayOfArrays internals) override {
        CV_TRACE_FUNCTION();
        CV_TRACE_ARG_VALUE(name, "name", this->name.c_str());
        this->forward_fallback(inputs, outputs, internals);
    }
    using Base::forward;
};

// OpenCV hands such a layer the activation that follows it; the layer applies it to each part
// of its output while that part is still in cache.
template <typename Derived>
class OwnLayerWithActivation : public OwnLayer<Derived> {
public:
    // One activation at most, as OpenCV's convolution takes: OpenCV offers each activation of
    // a run (a ReLU6 and then the Power of a hard sigmoid) to the layer before it in turn.
    bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& activation) override {
        if (mActivation && activation) return false;
        mActivation = activation;
        return !activation.empty();
    }

protected:
    cv::Ptr<cv::dnn::ActivationLayer> mActivation;
};

}  // namespace lm
