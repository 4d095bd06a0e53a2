// The detectors' own run of their networks against OpenCV's DetectionModel, which they
// replace: the same input blob to the bit and the same boxes and scores.

#include "detector_network.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "support/generated_networks.h"
#include "support/real_media.h"
#include "support/real_networks.h"

namespace {

// The mean subtracted from each channel, passed unchanged to both the OpenCV path and
// lm::detectorBlob, so a difference between the two blobs can only come from the code under test.
const cv::Scalar DETECT_MEAN(123, 117, 104);

// The fixed seed 7 makes every call with the same size and type return the same pixels, drawn
// uniformly from 0 to 255.
cv::Mat noise(cv::Size size, int type) {
    cv::Mat image(size, type);
    cv::RNG rng(7);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

TEST(DetectorBlob, IsOpenCvsBlobToTheBit) {
    // The 700 x 500 frame holds the 640 x 480 region at (30, 10), since 30 + 640 = 670 and 10 +
    // 480 = 490, leaving each row of that region followed by pixels outside it.
    const cv::Mat wide = noise({700, 500}, CV_8UC3);
    const struct {
        const char* what;
        cv::Mat frame;
        cv::Size size;
    } cases[] = {
        {"the input's size", noise({640, 480}, CV_8UC3), {640, 480}},
        {"resized down", noise({768, 576}, CV_8UC3), {640, 480}},
        {"resized up, odd sizes", noise({33, 17}, CV_8UC3), {65, 49}},
        {"a region of a wider frame (rows not contiguous)", wide(cv::Rect(30, 10, 640, 480)), {640, 480}},
        {"grey, left to OpenCV", noise({64, 48}, CV_8UC1), {64, 48}},
        {"four channels, left to OpenCV", noise({64, 48}, CV_8UC4), {32, 24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Scale 1, red and blue swapped and no crop, so a change of size is a plain resize with
        // the aspect ratio free to change.
        const cv::Mat expected = cv::dnn::blobFromImage(c.frame, 1.0, c.size, DETECT_MEAN, true, false);
        cv::Mat blob;
        lm::detectorBlob(c.frame, c.size, DETECT_MEAN, blob);
        // The four-dimensional shapes must match before cv::norm is called, which would throw on a
        // mismatch, so this check stops the case instead.
        ASSERT_EQ(blob.size, expected.size);
        ASSERT_EQ(blob.type(), CV_32F);
        // An infinity norm of exactly 0 demands that every element is equal, with no tolerance.
        EXPECT_EQ(cv::norm(blob, expected, cv::NORM_INF), 0.0);
    }
}

struct Detected {
    std::vector<cv::Rect> boxes;
    std::vector<float> confidences;
};

// The model is given the same scale, channel swap, input size and mean as the detector under test;
// the class ids it returns are dropped.
Detected withDetectionModel(const cv::dnn::Net& net, const cv::Mat& frame, cv::Size input, float threshold) {
    cv::dnn::DetectionModel model(net);
    model.setInputScale(1.0).setInputSwapRB(true).setInputSize(input).setInputMean(DETECT_MEAN);
    Detected d;
    std::vector<int> classIds;
    model.detect(frame, classIds, d.confidences, d.boxes, threshold, 0.0f);
    return d;
}

// Boxes and confidences are compared in order and for exact equality, floats included, and the
// check that the reference found something keeps an empty result on both sides from passing.
void expectSameDetections(cv::dnn::Net net, const cv::Mat& frame, cv::Size input, float threshold) {
    const Detected expected = withDetectionModel(net, frame, input, threshold);
    ASSERT_FALSE(expected.boxes.empty());
    const lm::DetectedBoxes found = lm::DetectorNetwork(net, input, DETECT_MEAN).detect(frame, threshold);
    EXPECT_EQ(found.boxes, expected.boxes);
    EXPECT_EQ(found.confidences, expected.confidences);
}

// The test networks find squares drawn at their slots, so every box lies where the frame's
// clipping and the fractions' scaling matter: at the edges and at other frame sizes.
TEST(DetectorNetwork, FindsWhatDetectionModelFinds) {
    for (const char* base : {"detect_regular", "bodydetect"})
        for (const cv::Size frameSize : {cv::Size(640, 480), cv::Size(1280, 960), cv::Size(301, 199)}) {
            // The trace names only the frame's width, which already tells the three sizes apart.
            SCOPED_TRACE(std::string(base) + " " + std::to_string(frameSize.width));
            cv::Mat frame(frameSize, CV_8UC3, cv::Scalar(0, 0, 0));
            const auto slots = lm::models::detectorSlots(base);
            for (std::size_t s = 0; s < slots.size(); ++s)
                frame(lmtest::slotInFrame(slots[s], frameSize)).setTo(cv::Scalar::all(90 + 5.0 * s));
            // The network input stays 640 x 480 whatever the frame's size, so frames of 1280 x 960
            // and 301 x 199 go through a rescaling of the boxes.
            expectSameDetections(lmtest::readTestNetwork(base), frame, {640, 480}, 0.1f);
        }
}

TEST(DetectorNetwork, RealDetectorsFindWhatDetectionModelFinds) {
    namespace nets = lmtest::real_networks;
    if (!nets::modelsDir() || !lmtest::real_media::samplesPresent())
        GTEST_SKIP() << "pretrained weights or sample media missing";
    const struct {
        const char* base;
        cv::Size input;
        float threshold;
    } cases[] = {
        {"detect_regular", {640, 480}, 0.3f}, {"detect_long", {1024, 768}, 0.3f}, {"bodydetect", {640, 480}, 0.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const nets::RoleSample sample = nets::roleSample(c.base);
        // The missing field holds the message printed on failure; a non-empty one stops this case
        // before any detection runs.
        ASSERT_TRUE(sample.missing.empty()) << sample.missing;
        expectSameDetections(nets::load(c.base, false), sample.sample, c.input, c.threshold);
    }
}

// The smile network has no detection output, and both paths must fail on it with the same
// exception type.
TEST(DetectorNetwork, ANetworkWithoutDetectionOutputFailsAsWithDetectionModel) {
    const cv::dnn::Net net = lmtest::readTestNetwork("smile");
    const cv::Mat face = noise({64, 64}, CV_8UC3);
    EXPECT_THROW(withDetectionModel(net, face, {64, 64}, 0.5f), cv::Exception);
    EXPECT_THROW(lm::DetectorNetwork(net, {64, 64}, DETECT_MEAN).detect(face, 0.5f), cv::Exception);
}

}  // namespace
