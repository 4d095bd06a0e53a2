#pragma once
// "BilinearResize": bilinear resizing of each plane of an NCHW blob, with the coordinate
// conventions of OpenCV's Resize layer ("half_pixel_centers", "align_corners" or neither:
// asymmetric). OpenCV 4.6 runs that layer on one thread, plane by plane or with an inner loop
// that jumps from plane to plane; in the body detector its four resizes took an eighth of a
// pass on eight cores. Here the rows of all planes are spread over the threads, each output
// row read from its two source rows through tables made once per forward pass.
//
// Params: "height" and "width" of the output, "align_corners" and "half_pixel_centers"
// (bools, default false; not both). The IR reader builds this layer for every bilinear
// Interpolate.

#include <opencv2/dnn.hpp>

#include "util/own_layer.h"

namespace lm {

class BilinearResizeLayer : public OwnLayer<BilinearResizeLayer> {
public:
    explicit BilinearResizeLayer(const cv::dnn::LayerParams& params);
    ~BilinearResizeLayer() override = default;

    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;

    enum class Coordinates { Asymmetric, HalfPixel, AlignCorners };

private:
    int mHeight = 0, mWidth = 0;
    Coordinates mCoordinates = Coordinates::Asymmetric;
};

}  // namespace lm
