#pragma once
// A video through the face pipeline frame by frame as harbix runs a file with every frame
// analysed: on the file's own clock, each frame's faces into a face aggregator as the data
// manager feeds it, and the summaries harbix writes (the tracks the aggregator finished, plus
// those still open when the video ends).

#include <map>
#include <vector>

#include <opencv2/videoio.hpp>

#include <lumora/lm_lumora.h>
#include <lumora/lm_records.h>

namespace face_count {

struct FaceRun {
    std::map<int, std::vector<lm::Person>> facesByFrame;  // the tracked faces of every frame
    std::vector<lm::AggregatedPerson> summaries;          // finished, then open at the end
    double msPerFrame = 0.0;                              // of analyze
};

// Reads every frame from the start of `video`, frame i analysed at `start` + i over `fps`.
FaceRun countFaces(lm::Lumora& lumora, cv::VideoCapture& video, double fps, lm::TimePoint start);

}  // namespace face_count
