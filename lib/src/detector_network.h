#pragma once
// A detector network over whole frames, as cv::dnn::DetectionModel::detect runs one that
// ends in DetectionOutput, to the bit: the frame converted to the network's input, one
// pass, the boxes read back in the frame's pixels. DetectionModel converts the frame in four
// passes on one thread (to floats, less the mean, times the scale, into planes): 1.5 to 2 ms
// of a 640 x 480 frame, a sixth of the body detector's stage. Here it is one pass spread
// over the analysis threads.

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

namespace lm {

// cv::dnn::blobFromImage(frame, 1.0, size, mean, true, false): the frame resized to `size`
// when it differs (bilinear, on its 8-bit values), red and blue swapped, `mean` subtracted,
// as 32-bit float planes, written into `blob` (its buffer kept when it has the shape). A
// frame that is not 8-bit BGR goes to blobFromImage itself.
void detectorBlob(const cv::Mat& frame, cv::Size size, const cv::Scalar& mean, cv::Mat& blob);

struct DetectedBoxes {
    std::vector<cv::Rect> boxes;
    std::vector<float> confidences;
};

class DetectorNetwork {
public:
    // The network is shared, not copied: its target is the stage's.
    DetectorNetwork(const cv::dnn::Net& net, cv::Size inputSize, const cv::Scalar& mean);

    // The boxes scoring at least `threshold`, in the network's order, clipped to the frame.
    // Throws cv::Exception when the network does not end in DetectionOutput, as
    // DetectionModel does.
    DetectedBoxes detect(const cv::Mat& frame, float threshold);

private:
    cv::dnn::Net mNet;
    cv::Size mInputSize;
    cv::Scalar mMean;
    std::vector<std::string> mOutputs;
    std::string mLastLayerType;
    cv::Mat mBlob;  // kept from frame to frame, as DetectionModel keeps its own
};

}  // namespace lm
