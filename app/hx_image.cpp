/*
 * Prepares frames for analysis. preprocess copies the frame, then mirrors, turns and zooms the
 * copy, where zoom crops a window and scales it back to full size. effectiveRoi clips the region
 * of interest to the frame, applyRoi hands out a view on that part, and translateByRoi moves boxes
 * found in the view back by the region's top-left corner. toPixelSettings turns the fractional
 * settings into pixels, rounding up.
 */
#include "hx_image.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include <lumora/lm_help.h>

#include "hx_log.h"

namespace hx::image {

namespace {

// For a cv::Rect the non-template overload is the better match, so a vector of rectangles moves
// its own elements; any other record must have a boundingBox member.
cv::Rect& boxOf(cv::Rect& box) { return box; }
template <typename Record>
cv::Rect& boxOf(Record& record) {
    return record.boundingBox;
}

template <typename Item>
void translateBoxes(std::vector<Item>& items, const cv::Rect& roi, const cv::Mat& frame) {
    const cv::Rect effective = effectiveRoi(roi, frame);
    // Without an effective region applyRoi returned the whole frame, so the boxes already hold
    // frame coordinates and must not be shifted.
    if (effective.area() <= 0) return;
    for (auto& item : items) boxOf(item) += effective.tl();
}

}  // namespace

cv::Mat preprocess(const cv::Mat& frame, bool flipHorizontally, bool flipVertically, Settings::RotateMode rotateMode,
                   float zoomFactor, cv::Point zoomCenterOffset) {
    // The clone is what keeps the caller's frame untouched: every later step works in place on the
    // copy.
    cv::Mat result = frame.clone();
    if (flipHorizontally) cv::flip(result, result, 1);
    if (flipVertically) cv::flip(result, result, 0);
    switch (rotateMode) {
        case Settings::ROTATE_90: cv::rotate(result, result, cv::ROTATE_90_CLOCKWISE); break;
        case Settings::ROTATE_180: cv::rotate(result, result, cv::ROTATE_180); break;
        case Settings::ROTATE_270: cv::rotate(result, result, cv::ROTATE_90_COUNTERCLOCKWISE); break;
        case Settings::ROTATE_0: break;
    }
    if (zoomFactor != 1.0f) {
        // Example: a 640x480 image with offset (10, -20) zooms around (330, 220).
        const cv::Point center(result.cols / 2 + zoomCenterOffset.x, result.rows / 2 + zoomCenterOffset.y);
        zoom(result, result, zoomFactor, center);
    }
    return result;
}

void zoom(const cv::Mat& in, cv::Mat& out, float factor, const cv::Point& center) {
    if (factor < 1.0f) harbixLog()->error("Zoom factor should be bigger than x1.0");
    const int cols = in.cols;
    const int rows = in.rows;
    cv::Rect window(0, 0, cols, rows);
    // Below 1 the window would be larger than the image; the whole image is taken instead.
    // A factor that is not a number zooms nothing either.
    if (factor >= 1.0f) {
        const float wf = static_cast<float>(cols) / factor;
        const float hf = static_cast<float>(rows) / factor;
        // At least one pixel, so that a huge factor on a tiny image still has a window.
        window.width = std::max(1, static_cast<int>(wf));
        window.height = std::max(1, static_cast<int>(hf));
        // Example: cols 640 and factor 2 give a width of 320; centre x 330 puts x at 170, while
        // centre x 600 gives 440, which overruns 640 and is pulled back to 320.
        window.x = center.x - static_cast<int>(wf * 0.5f);
        window.y = center.y - static_cast<int>(hf * 0.5f);
        if (window.x < 0) window.x = 0;
        if (window.y < 0) window.y = 0;
        if (window.x + window.width > cols) window.x = cols - window.width;
        if (window.y + window.height > rows) window.y = rows - window.height;
    }
    // Resizing into the image it reads from would overwrite the window while reading it.
    const cv::Mat view = in(window);
    // Equal data pointers mean `out` is `in`, and the resize would reallocate or overwrite it
    // while reading the window.
    const cv::Mat source = in.data == out.data ? view.clone() : view;
    cv::resize(source, out, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
}

cv::Rect effectiveRoi(const cv::Rect& roi, const cv::Mat& frame) {
    // An empty or negative-sized region means none, and the whole frame is analysed.
    if (roi.area() <= 0) return {};
    const cv::Rect clipped = lm::help::clipRect(roi, frame);
    return clipped.area() > 0 ? clipped : cv::Rect();
}

cv::Mat applyRoi(const cv::Mat& frame, const cv::Rect& roi) {
    const cv::Rect effective = effectiveRoi(roi, frame);
    return effective.area() > 0 ? frame(effective) : frame;
}

void translateByRoi(std::vector<lm::Person>& people, const cv::Rect& roi, const cv::Mat& frame) {
    translateBoxes(people, roi, frame);
}

void translateByRoi(std::vector<lm::Body>& bodies, const cv::Rect& roi, const cv::Mat& frame) {
    translateBoxes(bodies, roi, frame);
}

void translateByRoi(std::vector<cv::Rect>& boxes, const cv::Rect& roi, const cv::Mat& frame) {
    translateBoxes(boxes, roi, frame);
}

std::int32_t toPixels(float fraction, int dimension) {
    // Example: ceil(0.25 * 641) = ceil(160.25) = 161.
    return static_cast<std::int32_t>(std::ceil(fraction * static_cast<float>(dimension)));
}

PixelSettings toPixelSettings(const Settings& settings, cv::Size frameSize) {
    const int width = frameSize.width;
    const int height = frameSize.height;
    PixelSettings pixels;
    const int x = toPixels(settings.ROI_X, width);
    const int y = toPixels(settings.ROI_Y, height);
    const int w = toPixels(settings.ROI_W, width);
    const int h = toPixels(settings.ROI_H, height);
    harbixLog()->debug("Abs roi from settings: {} {} {} {} ", x, y, w, h);
    // Clipping at the frame's edges: x = -10, w = 100 on a width of 640 gives left 0 and right 90,
    // a width of 90; with no overlap pixels.roi stays (0, 0, 0, 0).
    const int left = std::max(x, 0);
    const int top = std::max(y, 0);
    const int right = std::min(x + w, width);
    const int bottom = std::min(y + h, height);
    if (right - left > 0 && bottom - top > 0) pixels.roi = cv::Rect(left, top, right - left, bottom - top);
    pixels.maxFaceSize = toPixels(settings.maxFaceSize, width);
    pixels.minFaceSize = toPixels(settings.minFaceSize, width);
    pixels.zoomCenterOffset =
        cv::Point(toPixels(settings.zoomCenterOffset_X, width), toPixels(settings.zoomCenterOffset_Y, height));
    return pixels;
}

}  // namespace hx::image
