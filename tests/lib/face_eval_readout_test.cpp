// The read-out fit of the face evaluation: the weights it recovers, what its offset and
// its penalty and its example weights do, and what a hidden layer adds.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "readout_fit.h"

namespace {

using faceeval::applyHiddenReadout;
using faceeval::fitHiddenReadout;
using faceeval::fitLogistic;
using faceeval::sigmoid;

struct Sample {
    cv::Mat x, offset, y;
};

// Rows of two standard normal features and a column of ones, labels drawn from
// sigmoid(x w + offset).
Sample drawSample(const cv::Mat& w, double offsetSpread, int rows) {
    cv::RNG rng(20);
    Sample s{cv::Mat(rows, 3, CV_64F), cv::Mat(rows, 1, CV_64F), cv::Mat(rows, 1, CV_64F)};
    for (int r = 0; r < rows; ++r) {
        s.x.at<double>(r, 0) = rng.gaussian(1.0);
        s.x.at<double>(r, 1) = rng.gaussian(1.0);
        s.x.at<double>(r, 2) = 1.0;
        s.offset.at<double>(r) = rng.gaussian(offsetSpread);
        const double p = sigmoid(s.x.row(r) * w + s.offset.row(r)).at<double>(0);
        s.y.at<double>(r) = rng.uniform(0.0, 1.0) < p ? 1.0 : 0.0;
    }
    return s;
}

TEST(FaceEvalReadout, RecoversTheWeightsBesideAKnownOffset) {
    const cv::Mat truth = (cv::Mat_<double>(3, 1) << 1.5, -2.0, 0.5);
    const Sample s = drawSample(truth, 2.0, 6000);
    const cv::Mat fitted = fitLogistic(s.x, s.offset, s.y, 1e-6);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(fitted.at<double>(k), truth.at<double>(k), 0.15) << "weight " << k;
    // Left out, the offset's spread is taken for noise and every weight shrinks.
    const cv::Mat blind = fitLogistic(s.x, cv::Mat::zeros(s.x.rows, 1, CV_64F), s.y, 1e-6);
    EXPECT_LT(blind.at<double>(0), 0.8 * truth.at<double>(0));
}

TEST(FaceEvalReadout, APenaltyShrinksTheFeaturesButNotTheIntercept) {
    const cv::Mat truth = (cv::Mat_<double>(3, 1) << 1.0, 1.0, -1.5);
    const Sample s = drawSample(truth, 0.0, 4000);
    const cv::Mat fitted = fitLogistic(s.x, s.offset, s.y, 1e7);
    EXPECT_NEAR(fitted.at<double>(0), 0.0, 1e-3);
    EXPECT_NEAR(fitted.at<double>(1), 0.0, 1e-3);
    // With the features gone, the intercept alone gives the share of positives.
    EXPECT_NEAR(sigmoid(fitted.row(2)).at<double>(0), cv::mean(s.y)[0], 1e-3);
}

// An example that counts twice is the same example written twice: the fit with the second
// half of the rows weighted 2 equals the fit with that half repeated.
TEST(FaceEvalReadout, AnExampleWeightCountsAsThatManyCopies) {
    const cv::Mat truth = (cv::Mat_<double>(3, 1) << 0.8, -1.2, 0.3);
    const Sample s = drawSample(truth, 1.0, 600);
    const cv::Range half(300, 600);
    cv::Mat weights = cv::Mat::ones(600, 1, CV_64F);
    weights.rowRange(half) = 2.0;
    cv::Mat x, offset, y;
    cv::vconcat(s.x, s.x.rowRange(half), x);
    cv::vconcat(s.offset, s.offset.rowRange(half), offset);
    cv::vconcat(s.y, s.y.rowRange(half), y);
    const cv::Mat weighted = fitLogistic(s.x, s.offset, s.y, 10.0, weights);
    const cv::Mat repeated = fitLogistic(x, offset, y, 10.0);
    EXPECT_LT(cv::norm(weighted, repeated, cv::NORM_INF), 1e-6);
    EXPECT_GT(cv::norm(weighted, fitLogistic(s.x, s.offset, s.y, 10.0), cv::NORM_INF), 1e-3);
}

// Faces on two sides of a line of non-faces (y = 1 where |x0| > 1): no straight read-out
// separates them, one hidden layer does; its offset still counts as a known part of the logit.
TEST(FaceEvalReadout, AHiddenLayerSeparatesWhatNoStraightLineDoes) {
    cv::RNG rng(21);
    const int rows = 400;
    cv::Mat x(rows, 3, CV_64F), y(rows, 1, CV_64F);
    for (int r = 0; r < rows; ++r) {
        x.at<double>(r, 0) = rng.uniform(-2.0, 2.0);
        x.at<double>(r, 1) = rng.gaussian(1.0);
        x.at<double>(r, 2) = 1.0;
        y.at<double>(r) = std::abs(x.at<double>(r, 0)) > 1.0 ? 1.0 : 0.0;
    }
    const cv::Mat zero = cv::Mat::zeros(rows, 1, CV_64F);
    const auto errors = [&](const cv::Mat& p) { return cv::countNonZero((p > 0.5) != (y > 0.5)); };
    EXPECT_GT(errors(sigmoid(x * fitLogistic(x, zero, y, 1e-6))), rows / 5);
    const faceeval::HiddenReadout hidden = fitHiddenReadout(x, zero, y, 1e-3, 8);
    EXPECT_LT(errors(applyHiddenReadout(hidden, x, zero)), rows / 40);
    // An offset of +20 on every row makes every row a face whatever the layer says.
    const cv::Mat lifted = applyHiddenReadout(hidden, x, cv::Mat(rows, 1, CV_64F, cv::Scalar(20.0)));
    EXPECT_EQ(cv::countNonZero(lifted > 0.5), rows);
}

}  // namespace
