/*
 * Fits read-outs that turn feature rows into a probability. fitLogistic fits a penalised logistic
 * regression by Newton steps. fitHiddenReadout fits a one-hidden-layer ReLU read-out by full-batch
 * Adam, and applyHiddenReadout evaluates it. Both fits take x with a final column of ones, a fixed
 * per-row offset added to each logit, labels y and optional per-row weights, and both keep the
 * last column's weights out of the penalty. fitHiddenReadout stores the column scales it divided
 * by, so applyHiddenReadout scales new rows the same way.
 */
#include "readout_fit.h"

#include <cmath>
#include <cstdint>

namespace faceeval {

namespace {

constexpr int NEWTON_STEPS = 30;
constexpr double CONVERGED_STEP = 1e-5;
constexpr int ADAM_STEPS = 1500;
constexpr double ADAM_RATE = 0.003, ADAM_DECAY1 = 0.9, ADAM_DECAY2 = 0.999, ADAM_EPSILON = 1e-8;
constexpr std::uint64_t HIDDEN_SEED = 20;

// One Adam step on `weights` with gradient `g` (first and second moments kept in m and v).
void adamStep(cv::Mat& weights, const cv::Mat& g, cv::Mat& m, cv::Mat& v, int step) {
    m = ADAM_DECAY1 * m + (1 - ADAM_DECAY1) * g;
    v = ADAM_DECAY2 * v + (1 - ADAM_DECAY2) * g.mul(g);
    const double m1 = 1 - std::pow(ADAM_DECAY1, step), v1 = 1 - std::pow(ADAM_DECAY2, step);
    cv::Mat root;
    cv::sqrt(v / v1, root);
    weights -= ADAM_RATE * (m / m1) / (root + ADAM_EPSILON);
}

// Divides each column of x by the matching entry of the 1 × cols scale row.
cv::Mat scaledRows(const cv::Mat& x, const cv::Mat& scale) { return x / cv::repeat(scale, x.rows, 1); }

}  // namespace

cv::Mat sigmoid(const cv::Mat& z) {
    cv::Mat e;
    // For very negative z, exp overflows to infinity and the result becomes 0.
    cv::exp(-z, e);
    return 1.0 / (1.0 + e);
}

cv::Mat fitLogistic(const cv::Mat& x, const cv::Mat& offset, const cv::Mat& y, double penalty,
                    const cv::Mat& exampleWeights) {
    const cv::Mat counts = exampleWeights.empty() ? cv::Mat::ones(x.rows, 1, CV_64F) : exampleWeights;
    cv::Mat prior = cv::Mat::eye(x.cols, x.cols, CV_64F) * penalty;
    // The intercept, the last column, gets no penalty, so its diagonal entry is zeroed.
    prior.at<double>(x.cols - 1, x.cols - 1) = 0;
    cv::Mat w = cv::Mat::zeros(x.cols, 1, CV_64F);
    for (int step = 0; step < NEWTON_STEPS; ++step) {
        const cv::Mat p = sigmoid(x * w + offset);
        const cv::Mat curvature = p.mul(1.0 - p).mul(counts);
        const cv::Mat hessian = x.t() * x.mul(cv::repeat(curvature, 1, x.cols)) + prior;
        cv::Mat change;
        // Each Newton step solves (Xᵀ diag(c·p(1−p)) X + P) Δ = Xᵀ c(p − y) + P w with a Cholesky
        // decomposition. Fitting stops after NEWTON_STEPS steps or once no weight moves by
        // CONVERGED_STEP.
        cv::solve(hessian, x.t() * (p - y).mul(counts) + prior * w, change, cv::DECOMP_CHOLESKY);
        w -= change;
        if (cv::norm(change, cv::NORM_INF) < CONVERGED_STEP) break;
    }
    return w;
}

HiddenReadout fitHiddenReadout(const cv::Mat& x, const cv::Mat& offset, const cv::Mat& y, double penalty, int units,
                               const cv::Mat& exampleWeights) {
    const cv::Mat counts = exampleWeights.empty() ? cv::Mat::ones(x.rows, 1, CV_64F) : exampleWeights;
    HiddenReadout r;
    cv::Mat mean;
    cv::reduce(x, mean, 0, cv::REDUCE_AVG);
    cv::Mat centred = x - cv::repeat(mean, x.rows, 1);
    // Each column's population standard deviation becomes its scale.
    cv::reduce(centred.mul(centred), r.scale, 0, cv::REDUCE_AVG);
    cv::sqrt(r.scale, r.scale);
    // Adding 1e-9 keeps a constant column from dividing by zero; the ones column keeps scale 1, so
    // it still feeds the hidden biases unchanged.
    r.scale += 1e-9;
    r.scale.at<double>(x.cols - 1) = 1.0;
    const cv::Mat xs = scaledRows(x, r.scale);

    cv::RNG rng(HIDDEN_SEED);
    r.hidden.create(x.cols, units, CV_64F);
    // Normal start with variance 2 / x.cols; the fixed seed makes every fit on the same data
    // repeat exactly. The bias row is then zeroed.
    rng.fill(r.hidden, cv::RNG::NORMAL, 0.0, std::sqrt(2.0 / x.cols));
    r.hidden.row(x.cols - 1).setTo(0.0);
    r.output = cv::Mat::zeros(units + 1, 1, CV_64F);
    cv::Mat mh = cv::Mat::zeros(r.hidden.size(), CV_64F), vh = mh.clone();
    cv::Mat mo = cv::Mat::zeros(r.output.size(), CV_64F), vo = mo.clone();
    // Gradients are divided by the total example weight, so the step size does not grow with the
    // number of rows.
    const double total = cv::sum(counts)[0];
    // The penalty spares the biases: the hidden units' (last row) and the intercept.
    cv::Mat penaltyHidden = cv::Mat::ones(r.hidden.size(), CV_64F) * penalty;
    penaltyHidden.row(x.cols - 1).setTo(0.0);
    cv::Mat penaltyOutput = cv::Mat::ones(r.output.size(), CV_64F) * penalty;
    penaltyOutput.at<double>(units) = 0.0;
    for (int step = 1; step <= ADAM_STEPS; ++step) {
        const cv::Mat before = xs * r.hidden;
        const cv::Mat active = cv::max(before, 0.0);
        cv::Mat withOne;
        cv::hconcat(active, cv::Mat::ones(x.rows, 1, CV_64F), withOne);
        const cv::Mat p = sigmoid(withOne * r.output + offset);
        const cv::Mat error = (p - y).mul(counts);  // d loss / d logit
        const cv::Mat gradOutput = (withOne.t() * error + penaltyOutput.mul(r.output)) / total;
        // Backpropagates each row's logit error to the hidden units through v.
        cv::Mat back = (error * r.output.rowRange(0, units).t());
        // Units whose pre-activation is not positive pass no gradient, since ReLU is flat there.
        back.setTo(0.0, before <= 0.0);
        const cv::Mat gradHidden = (xs.t() * back + penaltyHidden.mul(r.hidden)) / total;
        // Both gradients were computed from the same weights, before either is updated.
        adamStep(r.output, gradOutput, mo, vo, step);
        adamStep(r.hidden, gradHidden, mh, vh, step);
    }
    return r;
}

cv::Mat applyHiddenReadout(const HiddenReadout& readout, const cv::Mat& x, const cv::Mat& offset) {
    const cv::Mat active = cv::max(scaledRows(x, readout.scale) * readout.hidden, 0.0);
    cv::Mat withOne;
    cv::hconcat(active, cv::Mat::ones(x.rows, 1, CV_64F), withOne);
    return sigmoid(withOne * readout.output + offset);
}

}  // namespace faceeval
