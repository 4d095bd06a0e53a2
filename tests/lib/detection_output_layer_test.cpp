/*
 * Checks the project's ScoredDetectionOutput layer against OpenCV's DetectionOutput. Both run in
 * identical three-input nets on the same random box offsets and scores and a fixed grid of priors,
 * and their output blobs must match byte for byte. The cases vary the box coding, batch size,
 * thresholds and top-k cuts; they add ties by rounding scores and plant NaNs and inside-out boxes.
 * A second test checks which parameter sets the static supports accepts and that the layer reports
 * OpenCV's type name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "util/custom_layers.h"
#include "util/detection_output_layer.h"

namespace {

struct Case {
    const char* name;
    const char* codeType;
    int images;
    float confidenceThreshold;
    int topK;
    int keepTopK;
    float nmsThreshold;
    float scoreStep;     // scores rounded to this step (many equal scores), 0 for none
    bool invalidValues;  // some predictions NaN or turning boxes inside out
};

// Priors on a grid of 12 x 10 cells, two sizes a cell, normalised, with SSD-like variances.
cv::Mat priorsBlob(int& count) {
    // Two square priors per cell over 10 rows of 12 cells give 240 priors, each stored as four
    // corner values.
    std::vector<float> boxes, variances;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x)
            for (const float side : {0.08f, 0.2f}) {
                const float cx = (x + 0.5f) / 12, cy = (y + 0.5f) / 10;
                boxes.insert(boxes.end(), {cx - side / 2, cy - side / 2, cx + side / 2, cy + side / 2});
                variances.insert(variances.end(), {0.1f, 0.1f, 0.2f, 0.2f});
            }
    // count is the number of priors; the blob is 1 x 2 x count*4 with the boxes in the first row
    // and their variances in the second, i.e. 1 x 2 x 960.
    count = static_cast<int>(boxes.size() / 4);
    boxes.insert(boxes.end(), variances.begin(), variances.end());
    // The Mat only wraps the vector's storage, so clone gives it memory that outlives the local
    // vector.
    return cv::Mat(std::vector<int>{1, 2, count * 4}, CV_32F, boxes.data()).clone();
}

cv::Mat randomBlob(int images, int values, float low, float high, cv::RNG& rng) {
    cv::Mat blob(std::vector<int>{images, values}, CV_32F);
    rng.fill(blob, cv::RNG::UNIFORM, low, high);
    return blob;
}

cv::Mat forward(const std::string& type, const Case& c, const cv::Mat& locations, const cv::Mat& scores,
                const cv::Mat& priors) {
    cv::dnn::LayerParams params;
    params.name = "detection_out";
    params.type = type;
    params.set("num_classes", 2);
    params.set("background_label_id", 0);
    params.set("share_location", true);
    params.set("variance_encoded_in_target", false);
    params.set("code_type", std::string(c.codeType));
    params.set("confidence_threshold", c.confidenceThreshold);
    params.set("nms_threshold", c.nmsThreshold);
    params.set("top_k", c.topK);
    params.set("keep_top_k", c.keepTopK);
    cv::dnn::Net net;
    net.setInputsNames({"locations", "scores", "priors"});
    const int id = net.addLayer(params.name, params.type, params);
    // Each connect ties the net's i-th named input to the layer's i-th input, so the order is
    // locations, scores, priors.
    for (int i = 0; i < 3; ++i) net.connect(0, i, id, i);
    net.setInput(locations, "locations");
    net.setInput(scores, "scores");
    net.setInput(priors, "priors");
    return net.forward().clone();
}

const Case CASES[] = {
    {"centre and size, every box decoded into many", "CENTER_SIZE", 1, 0.05f, 400, 200, 0.2f, 0, false},
    {"corners, a batch of three", "CORNER", 3, 0.3f, 400, 100, 0.45f, 0, false},
    {"equal scores cut by top_k and keep_top_k", "CENTER_SIZE", 2, 0.1f, 50, 10, 0.3f, 0.05f, false},
    {"nothing above the threshold", "CENTER_SIZE", 1, 1.5f, 400, 200, 0.2f, 0, false},
    {"scores equal to the threshold left out", "CENTER_SIZE", 1, 0.75f, 400, 200, 0.9f, 0.25f, false},
    {"NaN and inside-out boxes", "CORNER", 2, 0.2f, 400, 50, 0.3f, 0.1f, true},
};

TEST(ScoredDetectionOutput, GivesOpenCvsOutputToTheBit) {
    lm::registerCustomLayers();
    cv::RNG rng(7);
    int priorCount = 0;
    const cv::Mat priors = priorsBlob(priorCount);
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        cv::Mat locations = randomBlob(c.images, priorCount * 4, -1.5f, 1.5f, rng);
        cv::Mat scores = randomBlob(c.images, priorCount * 2, 0.0f, 1.0f, rng);
        if (c.scoreStep > 0)
            for (float& s : cv::Mat_<float>(scores.reshape(1, 1))) s = std::round(s / c.scoreStep) * c.scoreStep;
        if (c.invalidValues) {
            auto* l = locations.ptr<float>();
            auto* s = scores.ptr<float>();
            // Rows are contiguous per image, so k runs over every image-prior pair; every 7th gets
            // x2 = -3, left of any x1 drawn from [-1.5, 1.5].
            for (int k = 0; k < priorCount * c.images; k += 7) l[4 * k + 2] = -3.0f;  // x2 left of x1
            for (int k = 3; k < priorCount * c.images; k += 11) l[4 * k] = std::numeric_limits<float>::quiet_NaN();
            // With two scores per prior, offset 2k+1 is the second class's score.
            for (int k = 5; k < priorCount * c.images; k += 13) s[2 * k + 1] = std::numeric_limits<float>::quiet_NaN();
        }
        const cv::Mat expected = forward("DetectionOutput", c, locations, scores, priors);
        const cv::Mat actual = forward("ScoredDetectionOutput", c, locations, scores, priors);
        ASSERT_EQ(std::vector<int>(actual.size.p, actual.size.p + actual.dims),
                  std::vector<int>(expected.size.p, expected.size.p + expected.dims));
        // memcmp compares bytes, so NaN payloads and the sign of zero must match too, which == on
        // floats would not check.
        EXPECT_EQ(std::memcmp(actual.ptr(), expected.ptr(), expected.total() * expected.elemSize()), 0);
        // Not all zeros where boxes pass, so that the comparison shows something.
        if (c.confidenceThreshold < 1) {
            EXPECT_GT(cv::countNonZero(expected.reshape(1, 1) != 0), 0);
        }
    }
}

TEST(ScoredDetectionOutput, TakesOnlyTheOneClassCaseAndReportsOpenCvsType) {
    cv::dnn::LayerParams params;
    params.set("num_classes", 2);
    params.set("background_label_id", 0);
    params.set("share_location", true);
    params.set("code_type", std::string("CENTER_SIZE"));
    params.set("nms_threshold", 0.3f);
    params.set("keep_top_k", 100);
    // The base set of two classes, background 0, shared locations, CENTER_SIZE and keep_top_k 100
    // is accepted.
    EXPECT_TRUE(lm::ScoredDetectionOutputLayer::supports(params));
    // Each call copies the base set and changes one key, so any refusal comes from that key alone.
    const auto changed = [&](const char* key, const auto& value) {
        cv::dnn::LayerParams other = params;
        other.set(key, value);
        return lm::ScoredDetectionOutputLayer::supports(other);
    };
    EXPECT_FALSE(changed("num_classes", 3));
    EXPECT_FALSE(changed("background_label_id", 1));
    EXPECT_FALSE(changed("share_location", false));
    EXPECT_FALSE(changed("variance_encoded_in_target", true));
    EXPECT_FALSE(changed("clip", true));
    EXPECT_FALSE(changed("normalized_bbox", false));
    EXPECT_FALSE(changed("code_type", std::string("CORNER_SIZE")));
    EXPECT_FALSE(changed("keep_top_k", -1));
    // Lower-case corner is accepted, so the code type is matched regardless of case.
    EXPECT_TRUE(changed("code_type", std::string("corner")));

    params.name = "det";
    // The layer reports DetectionOutput as its type, not the name it was created under.
    EXPECT_EQ(lm::ScoredDetectionOutputLayer(params).type, "DetectionOutput");
}

}  // namespace
