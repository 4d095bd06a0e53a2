#include "lumora/lm_help_rect.h"

#include <algorithm>
#include <cstdint>

#include "lm_network.h"

namespace lm::help {

// The sums run on 64 bits and stop at the ends of int: a box far out, or a huge or NaN
// factor, must not wrap round into a box that lies inside the image.
cv::Rect padRect(const cv::Rect& box, float factor) {
    const std::int64_t dx = truncateToInt32(static_cast<float>(box.width) * factor);
    const std::int64_t dy = truncateToInt32(static_cast<float>(box.height) * factor);
    return {cv::saturate_cast<int>(box.x - dx), cv::saturate_cast<int>(box.y - dy),
            cv::saturate_cast<int>(box.width + 2 * dx), cv::saturate_cast<int>(box.height + 2 * dy)};
}

cv::Rect clipRect(const cv::Rect& box, const cv::Mat& image) {
    const std::int64_t left = std::max(box.x, 0);
    const std::int64_t top = std::max(box.y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{box.x} + box.width, image.cols);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{box.y} + box.height, image.rows);
    if (right - left <= 0 || bottom - top <= 0) return {0, 0, 0, 0};
    return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
            static_cast<int>(bottom - top)};
}

cv::Rect padClipRect(const cv::Rect& box, float factor, const cv::Mat& image) {
    return clipRect(padRect(box, factor), image);
}

}  // namespace lm::help
