#pragma once
// Penalised logistic regression for the detector's read-outs, fitted by iteratively
// reweighted least squares (Newton's method).

#include <opencv2/core.hpp>

namespace faceeval {

// 1 / (1 + e^-z), elementwise.
cv::Mat sigmoid(const cv::Mat& z);

// Weights w (x.cols x 1) of P(y = 1) = sigmoid(x w + offset): x holds one row per example
// (CV_64F) with a last column of ones, the unpenalised intercept; offset (rows x 1) is a
// known part of each logit that is not fitted (zeros for none); y is 0 or 1. The other
// weights carry an L2 penalty of `penalty` times their squared length, halved. Each example's
// log loss counts `exampleWeights` times (rows x 1; empty: once each).
cv::Mat fitLogistic(const cv::Mat& x, const cv::Mat& offset, const cv::Mat& y, double penalty,
                    const cv::Mat& exampleWeights = cv::Mat());

// A read-out with one hidden layer of ReLUs: P(y = 1) = sigmoid(relu(x' W) v + c + offset),
// x' being x (as for fitLogistic, its last column of ones the hidden units' biases) with each
// other column divided by its deviation over the fitting rows (`scale`).
struct HiddenReadout {
    cv::Mat scale;   // 1 x x.cols, the last 1
    cv::Mat hidden;  // x.cols x units
    cv::Mat output;  // (units + 1) x 1, the last the intercept c
};

// Fitted by full-batch Adam on the weighted log loss plus `penalty` times the squared length of
// W and v, halved; deterministic (the hidden weights start from a fixed seed).
HiddenReadout fitHiddenReadout(const cv::Mat& x, const cv::Mat& offset, const cv::Mat& y, double penalty, int units,
                               const cv::Mat& exampleWeights = cv::Mat());

// P(y = 1) of each row of x.
cv::Mat applyHiddenReadout(const HiddenReadout& readout, const cv::Mat& x, const cv::Mat& offset);

}  // namespace faceeval
