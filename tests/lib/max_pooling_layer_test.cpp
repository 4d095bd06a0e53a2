// The project's max pooling against OpenCV's own Pooling layer, over windows, strides and pads
// that cut a plane unevenly, on a map of negative values, where a pad read as zero would show.

#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>

#include "support/blobs.h"
#include "util/custom_layers.h"
#include "util/max_pooling_layer.h"

namespace {

// Two tests of the project's max pooling layer. The first runs the custom "MaxPooling" layer and
// OpenCV's "Pooling" layer on the same input and the same parameters, which `poolingParams` builds
// from one `Case`, with `forwardOneLayer` running each layer. It then requires equal output shapes
// and exactly equal values. `registerCustomLayers` must run before the custom type is forwarded.
// The second test checks which parameter sets `MaxPoolingLayer::takes` accepts.
struct Case {
    const char* name;
    std::vector<int> input;  // N, C, H, W
    // Kernel height and width, stride height and width, then pads top, left, bottom and right, in
    // the order `poolingParams` reads them.
    int kh, kw, sh, sw, pt, pl, pb, pr;
};

cv::dnn::LayerParams poolingParams(const Case& c, const char* type) {
    cv::dnn::LayerParams p;
    p.name = "pool";
    p.type = type;
    p.set("pool", "max");
    p.set("kernel_h", c.kh);
    p.set("kernel_w", c.kw);
    p.set("stride_h", c.sh);
    p.set("stride_w", c.sw);
    p.set("pad_t", c.pt);
    p.set("pad_l", c.pl);
    p.set("pad_b", c.pb);
    p.set("pad_r", c.pr);
    // With ceil_mode off, output size rounds down: the first case gives floor((12+1-3)/2)+1 = 6
    // rows and floor((16+1-3)/2)+1 = 8 columns.
    p.set("ceil_mode", false);
    return p;
}

TEST(MaxPooling, EqualsOpenCvsPoolingOverWindowsStridesAndPads) {
    const Case cases[] = {
        {"3 x 3 of stride 2, the end padded, as a 'same' pool of an even map", {2, 5, 12, 16}, 3, 3, 2, 2, 0, 0, 1, 1},
        {"3 x 3 of stride 2, every side padded, an odd map", {1, 3, 9, 11}, 3, 3, 2, 2, 1, 1, 1, 1},
        {"2 x 2 of stride 2 without pads, the odd last row and column dropped", {1, 4, 7, 9}, 2, 2, 2, 2, 0, 0, 0, 0},
        {"3 x 3 of stride 1, padded on each side", {1, 2, 6, 5}, 3, 3, 1, 1, 1, 1, 1, 1},
        {"a 2 x 3 window of strides 1 and 2, uneven pads", {3, 2, 5, 10}, 2, 3, 1, 2, 1, 0, 0, 2},
        {"a map narrower than a window's inside", {1, 2, 3, 2}, 3, 3, 2, 2, 1, 1, 1, 1},
        {"a map narrower than the window, padded at its end only", {1, 2, 2, 2}, 3, 3, 2, 2, 0, 0, 1, 1},
        {"a batch of many channels, over several stripes", {4, 64, 28, 28}, 3, 3, 2, 2, 0, 0, 1, 1},
    };
    // Registration must precede forwarding, or the "MaxPooling" type could not be created.
    lm::registerCustomLayers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat input = lmtest::randomBlob(c.input, 11);
        input -= 10.0;  // every value negative
        const cv::Mat own = lmtest::forwardOneLayer(poolingParams(c, "MaxPooling"), input);
        const cv::Mat opencv = lmtest::forwardOneLayer(poolingParams(c, "Pooling"), input);
        // ASSERT ends this case before the norm compares mats of different shapes.
        ASSERT_EQ(std::vector<int>(own.size.p, own.size.p + own.dims),
                  std::vector<int>(opencv.size.p, opencv.size.p + opencv.dims));
        // Max pooling only picks existing values, so exact equality is required rather than a
        // tolerance.
        EXPECT_EQ(cv::norm(own, opencv, cv::NORM_INF), 0.0);
    }
}

TEST(MaxPooling, TakesOnlyWindowsWhosePadsAreSmallerThanTheKernel) {
    // Name and shape stay empty because only the built params reach `takes`.
    const Case inside{"", {}, 3, 3, 2, 2, 2, 0, 0, 2};
    const Case padAsWideAsTheKernel{"", {}, 2, 2, 2, 2, 0, 2, 0, 0};
    EXPECT_TRUE(lm::MaxPoolingLayer::takes(poolingParams(inside, "Pooling")));
    // A left pad of 2 equals the kernel width of 2, so it is refused, while pads of 2 under a
    // kernel of 3 are accepted.
    EXPECT_FALSE(lm::MaxPoolingLayer::takes(poolingParams(padAsWideAsTheKernel, "Pooling")));
    // Average pooling and ceil_mode are each refused, even on geometry that is otherwise accepted.
    cv::dnn::LayerParams average = poolingParams(inside, "Pooling");
    average.set("pool", "ave");
    EXPECT_FALSE(lm::MaxPoolingLayer::takes(average));
    cv::dnn::LayerParams roundedUp = poolingParams(inside, "Pooling");
    roundedUp.set("ceil_mode", true);
    EXPECT_FALSE(lm::MaxPoolingLayer::takes(roundedUp));
}

}  // namespace
