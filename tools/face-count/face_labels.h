#pragma once
// The labels of a drawn face video: every face's box in every frame in which the face is in
// the picture (at least half of it), with the passage it belongs to and how much of it nearer faces cover.
//
// File format: '#' starts a comment; a header line, then one box a line:
//   face,passage,frame,x,y,width,height,masked,covered
// `face` is the person (one photograph), `passage` one continuous time of that face in view
// (numbered over the whole video); `masked` is 1 for a face behind a mask, else 0; `covered`
// is the share (0 to 1) of the box that faces nearer the camera hide in that frame.

#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "walker_labels.h"

namespace face_count {

struct FaceBox {
    int face = 0;
    int passage = 0;
    int frame = 0;
    cv::Rect box;
    bool masked = false;
    double covered = 0.0;
};

// Boxes covered more than this are not matched to ids: the detector's box there is the face
// in front's, and the hidden face has no id to keep.
constexpr double MAX_SCORED_COVER = 0.25;

// Throws std::runtime_error when the file cannot be written.
void writeFaceLabels(const std::string& path, const std::vector<FaceBox>& boxes, const std::string& comment);
// Throws std::runtime_error naming the line that cannot be read.
std::vector<FaceBox> readFaceLabels(const std::string& path);

// The boxes as the people counter's labels: one walker per passage (its first and last
// labelled frame), with the boxes covered at most MAX_SCORED_COVER.
people_count::WalkerLabels passageLabels(const std::vector<FaceBox>& boxes);

}  // namespace face_count
