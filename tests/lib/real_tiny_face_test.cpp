// face-api's tiny face detector converted for the frame's own grid (an evaluation candidate
// of face-eval), against a forward of the package's network written apart in numpy.

#include <gtest/gtest.h>

#include <algorithm>

#include <opencv2/dnn.hpp>

#include "real/converters.h"
#include "real/ir_emit.h"
#include "support/real_media.h"
#include "util/ir_reader.h"

namespace {

namespace real = lm::models::real;
using namespace lmtest::real_media;

class RealTinyFace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!weightsPresent()) GTEST_SKIP() << "pretrained weights missing in " << weightsRoot();
        if (!samplesPresent()) GTEST_SKIP() << "sample images missing (python3-skimage, opencv-doc)";
    }

    struct Best {
        float score;
        cv::Point2f topLeft, bottomRight;  // frame pixels
    };

    // The best row of DetectionOutput.
    static Best detectBest(const cv::Mat& frame, const real::TinyFaceOptions& options) {
        const real::IrPair ir =
            real::emitIr(real::convertTinyFaceDetector({weightsRoot()}, frame.cols, frame.rows, options), false);
        cv::dnn::Net net = lm::dnn::readNetFromIR(ir.xml.data(), ir.xml.size(), ir.weights.data(), ir.weights.size());
        net.setInput(cv::dnn::blobFromImage(frame, 1.0, frame.size(), {123, 117, 104}, true, false));
        const cv::Mat out = net.forward();
        Best best{-1.0f, {}, {}};
        for (int r = 0; r < out.size[2]; ++r) {
            const float* row = out.ptr<float>(0, 0, r);
            if (row[2] > best.score)
                best = {row[2], {row[3] * frame.cols, row[4] * frame.rows}, {row[5] * frame.cols, row[6] * frame.rows}};
        }
        return best;
    }

    // A part of the astronaut pasted at `at` onto a grey frame and cut to it.
    static cv::Mat astronautFrame(const cv::Rect& crop, const cv::Point& at, const cv::Size& size) {
        const cv::Mat astronaut = image(SKIMAGE + "astronaut.png");
        cv::Mat frame(size, CV_8UC3, cv::Scalar::all(128));
        const cv::Rect placed = cv::Rect(at, crop.size()) & cv::Rect({}, size);
        astronaut(cv::Rect(crop.tl(), placed.size())).copyTo(frame(placed));
        return frame;
    }
};

TEST_F(RealTinyFace, FindsTheBestBoxAndScoreOfThePackagesNetwork) {
    // `tools/lumora-models/real/tiny_face_reference.py .cache/weights
    // /usr/lib/python3/dist-packages/skimage/data/astronaut.png` with the crop, place and canvas
    // shown. A misread head channel, anchor or prior centre moves the box by a cell's part or
    // more; a wrong input scale or pad changes the score.
    const struct {
        const char* frame;
        cv::Rect crop;
        cv::Point at;
        cv::Size size;
        float score;
        cv::Point2f topLeft, bottomRight;
    } cases[] = {
        // --at 64,0: the face near the top.
        {"whole astronaut", {0, 0, 512, 480}, {64, 0}, {640, 480}, 0.92643f, {222.70f, 68.85f}, {349.72f, 190.34f}},
        // --crop 133,36,180,180 --at 230,150: her head alone in the middle of the frame.
        {"head", {133, 36, 180, 180}, {230, 150}, {640, 480}, 0.87515f, {257.88f, 188.99f}, {379.68f, 306.51f}},
        // --crop 133,36,180,180 --at 470,30 --canvas 1024x768: LONG's frame, a grid of 32 x 24.
        {"head at LONG", {133, 36, 180, 180}, {470, 30}, {1024, 768}, 0.92348f, {497.66f, 67.00f}, {618.44f, 185.08f}},
    };
    for (const auto& c : cases) {
        const Best best = detectBest(astronautFrame(c.crop, c.at, c.size), {});
        EXPECT_NEAR(best.score, c.score, 0.002) << c.frame;
        EXPECT_NEAR(best.topLeft.x, c.topLeft.x, 0.5) << c.frame;
        EXPECT_NEAR(best.topLeft.y, c.topLeft.y, 0.5) << c.frame;
        EXPECT_NEAR(best.bottomRight.x, c.bottomRight.x, 0.5) << c.frame;
        EXPECT_NEAR(best.bottomRight.y, c.bottomRight.y, 0.5) << c.frame;
    }
}

TEST_F(RealTinyFace, ScalesTheBoxAboutItsCentreAndShiftsTheScoreByTheLogit) {
    const cv::Mat frame = astronautFrame({0, 0, 512, 480}, {64, 0}, {640, 480});
    const Best plain = detectBest(frame, {});
    real::TinyFaceOptions options;
    options.boxScale = 0.8f;
    options.logitShift = 1.0f;
    const Best changed = detectBest(frame, options);
    const auto logit = [](float p) { return std::log(p / (1.0f - p)); };
    EXPECT_NEAR(logit(changed.score), logit(plain.score) + 1.0f, 0.01);
    const cv::Point2f centre = (plain.topLeft + plain.bottomRight) * 0.5f;
    EXPECT_NEAR(cv::norm((changed.topLeft + changed.bottomRight) * 0.5f - centre), 0.0, 0.5);
    EXPECT_NEAR(changed.bottomRight.x - changed.topLeft.x, 0.8f * (plain.bottomRight.x - plain.topLeft.x), 0.5);
    EXPECT_NEAR(changed.bottomRight.y - changed.topLeft.y, 0.8f * (plain.bottomRight.y - plain.topLeft.y), 0.5);
}

}  // namespace
