/*
 * Tests the project's ImageStandardization and ZeroPad layers through OpenCV's dnn module. The
 * standardization tests build a one-layer net with standardizationNet and run a blob through it
 * with runNet. They check each output against the mean and deviation of the whole blob, while
 * ShapeChecks calls getMemoryShapes directly to check its assertion texts. The ZeroPad tests
 * compare the layer against OpenCV's Padding layer, and its CPU result against its OpenCL one.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include "support/blobs.h"
#include "support/opencl.h"
#include "util/custom_layers.h"

namespace {

// A net of one ImageStandardization layer fed by the net's input.
cv::dnn::Net standardizationNet() {
    cv::dnn::Net net;
    cv::dnn::LayerParams params;
    params.name = "standardize";
    params.type = "ImageStandardization";
    net.addLayerToPrev(params.name, params.type, params);
    return net;
}

cv::Mat runNet(const cv::Mat& blob) {
    cv::dnn::Net net = standardizationNet();
    net.setInput(blob);
    // The output is cloned so that it stays valid after the local net is destroyed.
    return net.forward().clone();
}

// Builds a float blob of the given shape and fills it in row-major order; values should hold
// exactly as many elements as the shape, since copy writes all of values without checking the
// blob's size.
cv::Mat blobOf(const std::vector<int>& shape, const std::vector<float>& values) {
    cv::Mat blob(static_cast<int>(shape.size()), shape.data(), CV_32F);
    std::copy(values.begin(), values.end(), blob.ptr<float>());
    return blob;
}

TEST(ImageStandardization, NetworksGetTheLayerFromTheFactory) {
    cv::dnn::LayerParams params;
    params.name = "probe";
    params.type = "ImageStandardization";
    // Creating through the factory rather than a net checks that the type name maps to
    // lm::ImageStandardizationLayer.
    cv::Ptr<cv::dnn::Layer> layer = cv::dnn::LayerFactory::createLayerInstance("ImageStandardization", params);
    ASSERT_FALSE(layer.empty());
    EXPECT_NE(dynamic_cast<lm::ImageStandardizationLayer*>(layer.get()), nullptr);
}

TEST(ImageStandardization, StandardisesOverTheWholeBlob) {
    const std::vector<float> values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const cv::Mat out = runNet(blobOf({1, 3, 2, 2}, values));
    ASSERT_EQ(out.size, cv::Mat(blobOf({1, 3, 2, 2}, values)).size);  // shape kept
    // The mean of 0..11 is 5.5 and the squared deviations sum to 143, so the population deviation
    // is sqrt(143/12) ≈ 3.452; value 0 should become -5.5 / 3.452 ≈ -1.593.
    const double mean = 5.5, sd = std::sqrt(143.0 / 12.0);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(out.ptr<float>()[i], (values[i] - mean) / sd, 1e-5) << i;
}

TEST(ImageStandardization, ConstantBlobGivesZeros) {
    // All 42s give a deviation of 0; exact zeros show the layer divides by its floor of 1/sqrt(N),
    // not by 0, which would give NaN.
    const cv::Mat out = runNet(blobOf({1, 3, 2, 2}, std::vector<float>(12, 42.0f)));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out.ptr<float>()[i], 0.0f);
}

TEST(ImageStandardization, SmallDeviationIsDividedByOneOverRootN) {
    // 12 values, sd 0.05 < 1/sqrt(12) = 0.2887.
    std::vector<float> values(12, 1.0f);
    for (int i = 0; i < 6; ++i) values[i] = 1.1f;
    const cv::Mat out = runNet(blobOf({1, 3, 2, 2}, values));
    const double divisor = 1.0 / std::sqrt(12.0);
    // The first value sits 0.05 above the mean of 1.05, giving 0.05 / 0.2887 ≈ 0.173 rather than
    // the 1.0 that dividing by the deviation would give.
    EXPECT_NEAR(out.ptr<float>()[0], 0.05 / divisor, 1e-5);
    EXPECT_NEAR(out.ptr<float>()[11], -0.05 / divisor, 1e-5);
}

TEST(ImageStandardization, ShapeChecks) {
    cv::dnn::LayerParams params;
    lm::ImageStandardizationLayer layer(params);
    std::vector<cv::dnn::MatShape> outputs, internals;
    // Each case breaks one rule (three channels, a single input, at least two dimensions) and
    // gives the exact condition text OpenCV's check puts in cv::Exception::err.
    const struct {
        std::vector<cv::dnn::MatShape> inputs;
        const char* condition;
    } cases[] = {
        {{{1, 4, 2, 2}}, "inputs[0][1] == static_cast<size_t>( 3 )"},
        {{{1, 3, 2, 2}, {1, 3, 2, 2}}, "inputs.size() == static_cast<size_t>( 1 )"},
        {{{3}}, "inputs[0].size() >= static_cast<size_t>( 2 )"},
    };
    for (const auto& c : cases) {
        try {
            layer.getMemoryShapes(c.inputs, 1, outputs, internals);
            ADD_FAILURE() << c.condition << ": no exception";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.err, c.condition);
            // func names the throwing function, so this checks that the checks sit in
            // getMemoryShapes itself.
            EXPECT_EQ(e.func.find("getMemoryShapes") != std::string::npos, true) << e.func;
        }
    }
    // A valid 1x3x8x8 input yields one output of the same shape; false tells OpenCV the layer does
    // not work in place.
    EXPECT_FALSE(layer.getMemoryShapes({{1, 3, 8, 8}}, 1, outputs, internals));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0], cv::dnn::MatShape({1, 3, 8, 8}));
}

// OpenCV's own Padding layer is the reference: the same pads must give the same blob, on
// one thread and on several, for planes much larger than a stripe and for tiny ones.
TEST(ZeroPad, EqualsOpenCvPaddingForEveryPadPattern) {
    const struct {
        std::vector<int> shape;
        int top, bottom, left, right;
    } cases[] = {
        {{1, 24, 240, 320}, 0, 1, 0, 1},  // a stride-2 window over an even frame
        {{1, 3, 480, 640}, 1, 2, 1, 2},   // a 5x5 stride-2 window
        {{2, 5, 7, 9}, 2, 0, 0, 2},       // one quarter of a 5x5 window, a batch of two
        {{1, 1, 1, 1}, 3, 3, 3, 3},      {{1, 4, 6, 6}, 0, 0, 0, 0},
    };
    // The destructor restores the caller's thread count even when an ASSERT returns early.
    struct RestoreThreads {
        int threads = cv::getNumThreads();
        ~RestoreThreads() { cv::setNumThreads(threads); }
    } restore;
    for (const int threads : {1, 4}) {
        cv::setNumThreads(threads);
        for (const auto& c : cases) {
            cv::Mat blob(static_cast<int>(c.shape.size()), c.shape.data(), CV_32F);
            cv::randu(blob, -1.0, 1.0);
            auto run = [&](const char* type, cv::dnn::LayerParams params) {
                params.name = "pad";
                params.type = type;
                return lmtest::forwardOneLayer(params, blob);
            };
            cv::dnn::LayerParams ours, theirs;
            ours.set("pad_t", c.top);
            ours.set("pad_b", c.bottom);
            ours.set("pad_l", c.left);
            ours.set("pad_r", c.right);
            // Padding takes a before and after pad for each axis N, C, H, W; only H and W are
            // padded here, e.g. 240x320 with bottom 1 and right 1 becomes 241x321.
            const int paddings[] = {0, 0, 0, 0, c.top, c.bottom, c.left, c.right};
            theirs.set("paddings", cv::dnn::DictValue::arrayInt(paddings, 8));
            const cv::Mat padded = run("ZeroPad", ours), expected = run("Padding", theirs);
            ASSERT_EQ(padded.size, expected.size) << c.shape[2] << "x" << c.shape[3];
            // An infinity norm of 0 requires every element, border and interior alike, to match
            // exactly.
            EXPECT_EQ(cv::norm(padded, expected, cv::NORM_INF), 0.0) << c.shape[2] << "x" << c.shape[3];
        }
    }
}

// On the OpenCL target OpenCV hands the layer its blobs through its fallback to the CPU;
// the pads must come out the same.
TEST(ZeroPad, GivesTheSameBlobOnTheOpenClTarget) {
    if (const auto& unavailable = lmtest::openClTargetUnavailable()) GTEST_SKIP() << *unavailable;
    const int shape[] = {1, 8, 30, 40};
    cv::Mat blob(4, shape, CV_32F);
    cv::randu(blob, -1.0, 1.0);
    auto run = [&](int target) {
        cv::dnn::Net net;
        cv::dnn::LayerParams params;
        params.name = "pad";
        params.type = "ZeroPad";
        params.set("pad_t", 1);
        params.set("pad_b", 2);
        // pad_l is left unset; both targets get the same params, so its handling is compared too.
        params.set("pad_r", 1);
        net.addLayerToPrev(params.name, params.type, params);
        net.setPreferableTarget(target);
        net.setInput(blob);
        return net.forward().clone();
    };
    const cv::Mat cpu = run(cv::dnn::DNN_TARGET_CPU), openCl = run(cv::dnn::DNN_TARGET_OPENCL);
    ASSERT_EQ(cpu.size, openCl.size);
    EXPECT_EQ(cv::norm(cpu, openCl, cv::NORM_INF), 0.0);
}

}  // namespace
