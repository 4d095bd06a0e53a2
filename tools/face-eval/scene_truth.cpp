#include "scene_truth.h"

#include <fstream>
#include <stdexcept>

#include "walker_labels.h"

namespace faceeval {

namespace {

std::set<std::string> readPhotoList(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::set<std::string> photos;
    std::string text;
    bool header = true;
    while (std::getline(file, text)) {
        if (text.empty() || text[0] == '#') continue;
        if (header) {
            header = false;
            continue;
        }
        std::istringstream line(text);
        photos.insert(csvField(line));
    }
    return photos;
}

cv::Rect head(const cv::Rect& walker) {
    return {walker.x, walker.y, walker.width, static_cast<int>(walker.height * HEAD_SHARE + 0.5)};
}

// A rectangle of the background image in the scene's pixels, through its crop and resize.
cv::Rect inScene(const cv::Rect& rect, const cv::Rect& crop, const cv::Size& scene) {
    const double sx = static_cast<double>(scene.width) / crop.width;
    const double sy = static_cast<double>(scene.height) / crop.height;
    const cv::Point2d corner((rect.x - crop.x) * sx, (rect.y - crop.y) * sy);
    return cv::Rect(cv::Point(cvRound(corner.x), cvRound(corner.y)),
                    cv::Size(cvRound(rect.width * sx), cvRound(rect.height * sy)));
}

}  // namespace

LabelExceptions readLabelExceptions(const std::string& photoListPath, const std::string& walkerLabelsPath) {
    LabelExceptions exceptions;
    exceptions.notSingleTightFaces = readPhotoList(photoListPath);
    for (const people_count::LabelledBox& box : people_count::readWalkerLabels(walkerLabelsPath).boxes)
        exceptions.walkersByFrame[box.frame].push_back(box.box);
    return exceptions;
}

SceneTruth sceneTruth(const SceneSpec& scene, const LabelExceptions& exceptions, const Sources& sources) {
    SceneTruth truth;
    for (const FaceSpec& face : scene.faces) {
        if (exceptions.notSingleTightFaces.count(face.photo)) {
            truth.ignored.push_back(pastedRect(face.face));
        } else {
            truth.faces.push_back(face.face);
            truth.masked.push_back(face.masked());
        }
    }
    const auto walkers = exceptions.walkersByFrame.find(vtestFrame(scene.background));
    if (walkers != exceptions.walkersByFrame.end()) {
        const cv::Rect crop = backgroundCropRect(scene, loadBackground(scene.background, sources).size());
        for (const cv::Rect& walker : walkers->second) truth.ignored.push_back(inScene(head(walker), crop, scene.size));
    }
    return truth;
}

}  // namespace faceeval
