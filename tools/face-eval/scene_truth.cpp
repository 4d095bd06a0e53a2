/*
 * Turns the two label-exception CSV files into a LabelExceptions, then uses it to build the truth
 * a scene is scored against. readLabelExceptions runs once; sceneTruth then reads only its result
 * for each scene. Each pasted face goes either to the counted faces (with its masked flag) or to
 * the ignored regions. The vtest.avi heads listed for the scene's frame are mapped from frame
 * pixels into scene pixels.
 */
#include "scene_truth.h"

#include <fstream>
#include <stdexcept>

namespace faceeval {

namespace {

// The data lines of a CSV file, after its '#' comments and its header line.
std::vector<std::string> dataLines(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> lines;
    std::string text;
    bool header = true;
    while (std::getline(file, text)) {
        // Blank and '#' lines are skipped before the header test, so comments above the header
        // never take its place.
        if (text.empty() || text[0] == '#') continue;
        if (!header) lines.push_back(text);
        header = false;
    }
    return lines;
}

std::map<int, std::vector<cv::Rect>> readHeads(const std::string& path) {
    std::map<int, std::vector<cv::Rect>> heads;
    for (const std::string& text : dataLines(path)) {
        std::istringstream line(text);
        int values[5];
        try {
            // A field stoi cannot parse or that overflows int throws a logic_error subclass,
            // rethrown with the path and line; fields past the fifth are never read.
            for (int& value : values) value = std::stoi(csvField(line));
        } catch (const std::logic_error&) {
            throw std::runtime_error(path + ": not frame,x,y,width,height: " + text);
        }
        // Several lines with the same frame add up to that frame's list of heads.
        heads[values[0]].push_back({values[1], values[2], values[3], values[4]});
    }
    return heads;
}

// A rectangle of the background image in the scene's pixels, through its crop and resize.
cv::Rect inScene(const cv::Rect& rect, const cv::Rect& crop, const cv::Size& scene) {
    // Example: a crop 320 wide at x 100 into a 640-wide scene gives sx 2, so a head at x 110 and
    // 15 wide lands at x 20 and 30 wide.
    const double sx = static_cast<double>(scene.width) / crop.width;
    const double sy = static_cast<double>(scene.height) / crop.height;
    const cv::Point2d corner((rect.x - crop.x) * sx, (rect.y - crop.y) * sy);
    return cv::Rect(cv::Point(cvRound(corner.x), cvRound(corner.y)),
                    cv::Size(cvRound(rect.width * sx), cvRound(rect.height * sy)));
}

}  // namespace

LabelExceptions readLabelExceptions(const std::string& photoListPath, const std::string& headsPath) {
    LabelExceptions exceptions;
    for (const std::string& text : dataLines(photoListPath)) {
        std::istringstream line(text);
        // Only the first field, the photo path, is kept; repeated paths collapse in the set.
        exceptions.notSingleTightFaces.insert(csvField(line));
    }
    exceptions.headsByFrame = readHeads(headsPath);
    return exceptions;
}

SceneTruth sceneTruth(const SceneSpec& scene, const LabelExceptions& exceptions, const cv::Size& vtestSize) {
    SceneTruth truth;
    for (const FaceSpec& face : scene.faces) {
        if (exceptions.notSingleTightFaces.count(face.photo)) {
            // The whole pasted rectangle is ignored, not just the labelled central box, since that
            // box is not this photo's face.
            truth.ignored.push_back(pastedRect(face.face));
        } else {
            truth.faces.push_back(face.face);
            truth.masked.push_back(face.masked());
        }
    }
    // A sample-image background gives frame -1, which finds heads only if the file lists frame -1.
    const auto heads = exceptions.headsByFrame.find(vtestFrame(scene.background));
    if (heads != exceptions.headsByFrame.end()) {
        const cv::Rect crop = backgroundCropRect(scene, vtestSize);
        for (const cv::Rect& head : heads->second) truth.ignored.push_back(inScene(head, crop, scene.size));
    }
    return truth;
}

}  // namespace faceeval
