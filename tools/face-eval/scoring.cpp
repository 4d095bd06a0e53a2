/*
 * Scores detections against labelled faces and totals the results over scenes. scoreScene matches
 * detections to faces by IoU in falling confidence order and collects the false positives.
 * Tally::add then spreads each scene's found flags over the width bands and counts its frames and
 * false positives.
 */
#include "scoring.h"

#include <algorithm>

namespace faceeval {

double iou(const cv::Rect& a, const cv::Rect& b) {
    // Example: two 10 x 10 boxes offset by 5 share 50 of 150 pixels, an IoU of 0.333, below
    // MATCH_IOU. Two empty boxes give 0.
    const double shared = (a & b).area();
    const double joined = a.area() + b.area() - shared;
    return joined > 0 ? shared / joined : 0.0;
}

namespace {

bool inAny(const cv::Rect& box, const std::vector<cv::Rect>& regions) {
    // Integer division: a box 15 wide at x 0 has its centre at x 7.
    const cv::Point centre(box.x + box.width / 2, box.y + box.height / 2);
    return std::any_of(regions.begin(), regions.end(), [&](const cv::Rect& region) { return region.contains(centre); });
}

}  // namespace

SceneScore scoreScene(const std::vector<cv::Rect>& faces, std::vector<Detection> detections,
                      const std::vector<cv::Rect>& ignored) {
    // The stable sort keeps the caller's order among equal confidences, so ties always match the
    // same way.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.confidence > b.confidence; });
    SceneScore score;
    score.found.assign(faces.size(), false);
    for (const Detection& detection : detections) {
        int best = -1;
        // Starting at MATCH_IOU with >= rejects weaker overlaps. At equal overlap, a later face
        // replaces an earlier one.
        double bestIou = MATCH_IOU;
        for (std::size_t i = 0; i < faces.size(); ++i) {
            const double overlap = iou(detection.box, faces[i]);
            if (!score.found[i] && overlap >= bestIou) {
                best = static_cast<int>(i);
                bestIou = overlap;
            }
        }
        // A second detection on an already found face matches nothing and is false unless narrow
        // or ignored.
        if (best >= 0)
            score.found[best] = true;
        else if (detection.box.width >= IGNORED_WIDTH && !inAny(detection.box, ignored))
            score.falseDetections.push_back(detection);
    }
    return score;
}

void Tally::add(const std::vector<cv::Rect>& faces, const SceneScore& score, const std::vector<bool>& counted) {
    // The bands overlap, so a face 30 wide counts in both 20-40 and 24-40, and one under 20 wide
    // counts in none.
    for (std::size_t i = 0; i < faces.size(); ++i)
        if (counted.empty() || counted[i])
            for (std::size_t b = 0; b < BANDS.size(); ++b)
                if (faces[i].width >= BANDS[b].low && faces[i].width < BANDS[b].high) {
                    ++mFaces[b];
                    mFound[b] += score.found[i] ? 1 : 0;
                }
    mFalsePositives += score.falsePositives();
    ++mFrames;
}

double Tally::recall(std::size_t band) const {
    // A band with no faces reports 0 rather than dividing by zero.
    return mFaces[band] > 0 ? static_cast<double>(mFound[band]) / mFaces[band] : 0.0;
}

int Tally::faces(std::size_t band) const { return mFaces[band]; }

double Tally::falsePositivesPerFrame() const {
    return mFrames > 0 ? static_cast<double>(mFalsePositives) / mFrames : 0.0;
}

}  // namespace faceeval
