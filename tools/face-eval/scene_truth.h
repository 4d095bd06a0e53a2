#pragma once
// What a scene's detections are scored against: the labelled faces that count, whether each
// is masked, and the regions where a box is neither a find nor a false face. Two kinds of
// region are left out: pasted photographs that turned out not to be one tight face (their
// label, the central part of the photo, is not their face; data/not-single-tight-faces.csv),
// and the heads of the people of a vtest.avi background (data/vtest-heads.csv: their faces
// are real faces, unlabelled).

#include <map>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "scene_set.h"

namespace faceeval {

struct LabelExceptions {
    std::set<std::string> notSingleTightFaces;          // photo paths, as faces.csv names them
    std::map<int, std::vector<cv::Rect>> headsByFrame;  // vtest.avi's people, in pixels of the frame
};

// Reads the photo list (`photo,why`) and the heads (`frame,x,y,width,height`), each a CSV
// file with '#' comments and a header line. Throws std::runtime_error when either cannot be
// read.
LabelExceptions readLabelExceptions(const std::string& photoListPath, const std::string& headsPath);

struct SceneTruth {
    std::vector<cv::Rect> faces;    // the faces that count
    std::vector<bool> masked;       // per face that counts
    std::vector<cv::Rect> ignored;  // a box whose centre lies in one is not false
};

// `vtestSize` is the size of a vtest.avi frame (vtestFrameSize), through which its people's
// heads map into the scene.
SceneTruth sceneTruth(const SceneSpec& scene, const LabelExceptions& exceptions, const cv::Size& vtestSize);

}  // namespace faceeval
