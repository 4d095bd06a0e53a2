#pragma once
// What a scene's detections are scored against: the labelled faces that count, whether each
// is masked, and the regions where a box is neither a find nor a false face. Two kinds of
// region are left out: pasted photographs that turned out not to be one tight face (their
// label, the central part of the photo, is not their face; data/not-single-tight-faces.csv),
// and the heads of the people of a vtest.avi background, from the walkers' labelled boxes of
// that frame (their faces are real faces, unlabelled).

#include <map>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "scene_set.h"

namespace faceeval {

// The top of a walker's box that holds the head.
constexpr double HEAD_SHARE = 0.25;

struct LabelExceptions {
    std::set<std::string> notSingleTightFaces;            // photo paths, as faces.csv names them
    std::map<int, std::vector<cv::Rect>> walkersByFrame;  // vtest.avi's labelled walkers, frame pixels
};

// Reads the photo list (`photo,why` lines after '#' comments and a header) and the walker
// label file of vtest.avi. Throws std::runtime_error when either cannot be read.
LabelExceptions readLabelExceptions(const std::string& photoListPath, const std::string& walkerLabelsPath);

struct SceneTruth {
    std::vector<cv::Rect> faces;    // the faces that count
    std::vector<bool> masked;       // per face that counts
    std::vector<cv::Rect> ignored;  // a box whose centre lies in one is not false
};

// `sources` give the size of a vtest.avi frame, through which its walkers' heads map into the
// scene; other backgrounds are not read.
SceneTruth sceneTruth(const SceneSpec& scene, const LabelExceptions& exceptions, const Sources& sources);

}  // namespace faceeval
