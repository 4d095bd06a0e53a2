/*
 * Turns a frame into a detector network's input blob and the network's DetectionOutput rows into
 * boxes on that frame. detectorBlob resizes a BGR byte frame and fills the blob's float planes in
 * row stripes through analysis_threads::parallelFor; frames of any other type go to blobFromImage.
 * DetectorNetwork keeps the net, input size, mean, output names and its blob between calls, and
 * detect builds the blob, runs the net and keeps the rows that reach the threshold.
 */
#include "detector_network.h"

#include <algorithm>
#include <array>

#include <opencv2/imgproc.hpp>

#include "analysis_threads.h"

namespace lm {

namespace {

// Rows of BGR bytes into the blob's red, green and blue planes, less their means: the values
// blobFromImage computes (each byte to float, then the float mean subtracted).
void convertRows(const cv::Mat& bgr, const std::array<float, 3>& mean, cv::Mat& blob, const cv::Range& rows) {
    const int width = bgr.cols;
    for (int y = rows.start; y < rows.end; ++y) {
        const unsigned char* pixel = bgr.ptr<unsigned char>(y);
        // Plane 0 takes byte 2 of each pixel, so the planes come out red, green, blue, as
        // blobFromImage with swapRB gives.
        float* red = blob.ptr<float>(0, 0, y);
        float* green = blob.ptr<float>(0, 1, y);
        float* blue = blob.ptr<float>(0, 2, y);
        for (int x = 0; x < width; ++x, pixel += 3) {
            // The mean's first value goes with the red plane, as blobFromImage with swapRB pairs
            // them.
            red[x] = static_cast<float>(pixel[2]) - mean[0];
            green[x] = static_cast<float>(pixel[1]) - mean[1];
            blue[x] = static_cast<float>(pixel[0]) - mean[2];
        }
    }
}

// DetectionModel's reading of one DetectionOutput row: coordinates under three pixels wide
// or high are taken as fractions of the frame.
cv::Rect frameBox(const float* row, cv::Size frame) {
    int left = static_cast<int>(row[3]);
    int top = static_cast<int>(row[4]);
    int right = static_cast<int>(row[5]);
    int bottom = static_cast<int>(row[6]);
    int width = right - left + 1;
    int height = bottom - top + 1;
    // Example on a 640 x 480 frame: a row of 0.1, 0.2, 0.5, 0.6 reads as pixels 0, 0, 0, 0, width
    // 1, so it becomes 64, 96, 320, 288, width 257, height 193.
    if (width <= 2 || height <= 2) {
        left = static_cast<int>(row[3] * static_cast<float>(frame.width));
        top = static_cast<int>(row[4] * static_cast<float>(frame.height));
        right = static_cast<int>(row[5] * static_cast<float>(frame.width));
        bottom = static_cast<int>(row[6] * static_cast<float>(frame.height));
        width = right - left + 1;
        height = bottom - top + 1;
    }
    // The box is kept inside the frame and at least one pixel wide and high.
    left = std::max(0, std::min(left, frame.width - 1));
    top = std::max(0, std::min(top, frame.height - 1));
    width = std::max(1, std::min(width, frame.width - left));
    height = std::max(1, std::min(height, frame.height - top));
    return {left, top, width, height};
}

}  // namespace

void detectorBlob(const cv::Mat& frame, cv::Size size, const cv::Scalar& mean, cv::Mat& blob) {
    if (frame.type() != CV_8UC3) {
        cv::dnn::blobFromImage(frame, blob, 1.0, size, mean, true, false);
        return;
    }
    // With the size already right, resized shares the frame's data and nothing is copied.
    cv::Mat resized = frame;
    if (frame.size() != size) cv::resize(frame, resized, size, 0, 0, cv::INTER_LINEAR);
    const int shape[] = {1, 3, size.height, size.width};
    blob.create(4, shape, CV_32F);
    const std::array<float, 3> planeMeans{static_cast<float>(mean[0]), static_cast<float>(mean[1]),
                                          static_cast<float>(mean[2])};
    // Each stripe writes only its own rows of the three planes.
    analysis_threads::parallelFor(cv::Range(0, size.height),
                                  [&](const cv::Range& rows) { convertRows(resized, planeMeans, blob, rows); });
}

DetectorNetwork::DetectorNetwork(const cv::dnn::Net& net, cv::Size inputSize, const cv::Scalar& mean)
    : mNet(net), mInputSize(inputSize), mMean(mean), mOutputs(net.getUnconnectedOutLayersNames()) {
    const std::vector<std::string> layers = mNet.getLayerNames();
    // With no layers the type stays empty, so detect throws.
    if (!layers.empty()) mLastLayerType = mNet.getLayer(mNet.getLayerId(layers.back()))->type;
}

DetectedBoxes DetectorNetwork::detect(const cv::Mat& frame, float threshold) {
    detectorBlob(frame, mInputSize, mMean, mBlob);
    mNet.setInput(mBlob);
    std::vector<cv::Mat> outputs;
    mNet.forward(outputs, mOutputs);
    // The check comes after forward, so a net of another kind still runs once before throwing.
    if (mLastLayerType != "DetectionOutput")
        CV_Error(cv::Error::StsNotImplemented, "Unknown output layer type: \"" + mLastLayerType + "\"");
    DetectedBoxes detected;
    for (const cv::Mat& output : outputs) {
        const auto* values = output.ptr<float>();
        // Each output is a flat run of seven-float rows; a partial row at the end is skipped.
        for (std::size_t row = 0; row + 7 <= output.total(); row += 7) {
            const float confidence = values[row + 2];
            if (confidence < threshold) continue;
            detected.boxes.push_back(frameBox(values + row, frame.size()));
            detected.confidences.push_back(confidence);
        }
    }
    return detected;
}

}  // namespace lm
