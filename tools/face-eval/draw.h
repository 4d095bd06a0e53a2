#pragma once
// Uniform draws from mt19937's raw output, which the standard fixes, so that the same seed
// draws the same labelled set with every standard library.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace faceeval {

class Draw {
public:
    explicit Draw(std::uint32_t seed) : mEngine(seed) {}
    double uniform(double low, double high) { return low + (high - low) * (mEngine() / 4294967296.0); }
    int integer(int low, int high) {  // inclusive
        return std::min(high, low + static_cast<int>(uniform(0, high - low + 1)));
    }
    bool chance(double p) { return uniform(0, 1) < p; }
    template <typename T>
    const T& pick(const std::vector<T>& items) {
        return items[integer(0, static_cast<int>(items.size()) - 1)];
    }

private:
    std::mt19937 mEngine;
};

}  // namespace faceeval
