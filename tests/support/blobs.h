#pragma once
// Random blobs and the comparison the tests of the project's own dnn layers share: a layer
// equals its reference to float rounding (1e-5 of the largest reference value, at least 1).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace lmtest {

inline cv::Mat randomBlob(const std::vector<int>& shape, uint64_t seed, float range = 1.0f) {
    cv::Mat m(static_cast<int>(shape.size()), shape.data(), CV_32F);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, -range, range);
    return m;
}

inline void expectEqualToRounding(const cv::Mat& actual, const cv::Mat& expected) {
    ASSERT_EQ(std::vector<int>(actual.size.p, actual.size.p + actual.dims),
              std::vector<int>(expected.size.p, expected.size.p + expected.dims));
    EXPECT_LE(cv::norm(actual, expected, cv::NORM_INF), 1e-5 * std::max(1.0, cv::norm(expected, cv::NORM_INF)));
}

}  // namespace lmtest
