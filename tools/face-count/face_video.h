#pragma once
// A labelled face video drawn from a seed: real face photographs (face-eval's held-out part,
// both classes) walking across a real background, 640 x 480 at 10 fps. Faces walk through
// from one side to the other (some stop for a while on the way), stand and look for a few
// seconds, cross one another or walk side by side, and a few come back later for a second
// passage. Each face sways a little in size, angle and brightness from frame to frame.
//
// One passage is one continuous time in which the face is in the picture: from the first
// frame in which at least half of it has come in to the last before more than half has left
// (or it turns away). A face hidden for a while behind a nearer one stays in its passage; a face that
// leaves and comes back has a second passage and counts again, as a walker's does.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "face_labels.h"
#include "scene_set.h"

namespace face_count {

constexpr double VIDEO_FPS = 10.0;
const cv::Size VIDEO_SIZE(640, 480);

// Where a passage's face is at a frame: its centre and its labelled face width (pixels).
struct Waypoint {
    double frame = 0;
    cv::Point2d centre;
    double width = 0;
};

struct PassagePlan {
    int face = 0;
    int passage = 0;
    std::vector<Waypoint> path;  // by frame; the face is shown from the first to the last
    // Sways: periods in frames and phases in radians.
    double scalePeriod = 10, scalePhase = 0;
    double gainPeriod = 40, gainPhase = 0;
    double anglePeriod = 25, anglePhase = 0;
};

struct FacePlan {
    int face = 0;
    faceeval::Photo photo;
    double gain = 1, bias = 0, blurSigma = 0, angle = 0;
};

struct VideoPlan {
    std::uint32_t seed = 0;
    int frames = 0;
    std::string background;
    cv::Rect2d crop;
    int jpegQuality = 90;
    std::vector<FacePlan> faces;        // by face number from 1
    std::vector<PassagePlan> passages;  // by passage number from 1, in order of entry
};

// Draws a video of `seconds` from `pool` (the photographs) and `backgrounds` (as
// faceeval::backgroundNames names them).
VideoPlan drawVideo(const std::vector<faceeval::Photo>& pool, const std::vector<std::string>& backgrounds,
                    std::uint32_t seed, int seconds);

// A face as a frame shows it.
struct ShownFace {
    int face = 0;
    int passage = 0;
    faceeval::FaceSpec spec;
};

// The faces a frame shows, the far ones (smaller) first, the order they are painted in.
std::vector<ShownFace> facesAt(const VideoPlan& plan, int frame);

// The labels of a frame: each face with at least half its labelled box in the picture, the
// box cut at the picture's border, with the share of it that the faces painted after it cover.
std::vector<FaceBox> labelsOf(const std::vector<ShownFace>& shown, int frame);

// Renders every frame into a Motion JPEG file and writes the labels. Throws
// std::runtime_error when a source cannot be read or a file cannot be written.
void writeVideo(const VideoPlan& plan, const faceeval::Sources& sources, const std::string& videoPath,
                const std::string& labelsPath);

}  // namespace face_count
