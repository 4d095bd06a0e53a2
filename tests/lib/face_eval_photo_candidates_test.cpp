// The judged boxes of real photographs: the file the second look is fitted on keeps every
// judgement, a hand-edited line that is not one says where, and a network's boxes are
// counted against the judgements without taking an unjudged box for a false face.

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "photo_candidates.h"
#include "support/temp_dir.h"

namespace {

using faceeval::PhotoCandidate;

TEST(FaceEvalPhotoCandidates, JudgementsSurviveTheFileAndABadLineIsNamed) {
    const lmtest::TempDir dir;
    const std::string path = (dir.path() / "candidates.csv").string();
    // The labels 1, 0 and -1 each appear once, so a round trip that lost or merged any one of them
    // would fail.
    const std::vector<PhotoCandidate> written = {{"opencv/messi5.jpg", {218, 97, 42, 35}, 0.945f, 1},
                                                 {"skimage/coffee.png", {325, 252, 54, 48}, 0.537f, 0},
                                                 {"opencv-html/fisherfaces_opencv.png", {1, 2, 30, 31}, 0.5f, -1}};
    faceeval::writePhotoCandidates(written, path);
    const std::vector<PhotoCandidate> read = faceeval::readPhotoCandidates(path);
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].image, written[i].image);
        EXPECT_EQ(read[i].box, written[i].box);
        // The score goes through text in the file, so it is compared within a few units in the
        // last place rather than bit for bit.
        EXPECT_FLOAT_EQ(read[i].score, written[i].score);
        EXPECT_EQ(read[i].label, written[i].label);
    }

    const struct {
        const char* line;
        const char* message;
    } bad[] = {
        {"opencv/messi5.jpg,218,97,42,35,0.945,yes", "candidates.csv:3: label is 1, 0 or ?, not 'yes'"},
        {"opencv/messi5.jpg,218,97,wide,35,0.945,1", "candidates.csv:3: not image,x,y,w,h,score,label"},
        {"opencv/messi5.jpg,218,97", "candidates.csv:3: not image,x,y,w,h,score,label"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.line);
        std::ofstream(path) << "image,x,y,w,h,score,label\nskimage/coffee.png,1,2,3,4,0.5,0\n" << c.line << "\n";
        try {
            faceeval::readPhotoCandidates(path);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(FaceEvalPhotoCandidates, BoxesAreCountedOnTheCandidateTheyLieOn) {
    // Two candidates are judged faces (label 1), one is judged not a face (0) and one is unjudged
    // (-1).
    const std::vector<PhotoCandidate> judged = {{"a.jpg", {100, 100, 40, 40}, 0.9f, 1},
                                                {"a.jpg", {300, 100, 40, 40}, 0.9f, 1},
                                                {"a.jpg", {100, 300, 40, 40}, 0.6f, 0},
                                                {"a.jpg", {300, 300, 40, 40}, 0.6f, -1}};
    // A box 4 pixels off overlaps its face with an IoU near 0.75, and the enlarged one at 0.83.
    // The 80 x 80 box covering the first face reaches only 1600 / 6400 = 0.25, so it finds nothing
    // and is counted as unjudged, not as a false face.
    const struct {
        const char* what;
        std::vector<cv::Rect> boxes;
        int found, falseFaces, unjudged;
    } cases[] = {
        {"nothing", {}, 0, 0, 0},
        {"both faces, a little off", {{104, 102, 40, 40}, {296, 100, 44, 44}}, 2, 0, 0},
        {"a face and a judged false box", {{100, 100, 40, 40}, {100, 300, 40, 40}}, 1, 1, 0},
        {"a box on the unjudged candidate", {{300, 300, 40, 40}}, 0, 0, 1},
        {"a box where nothing was harvested", {{500, 20, 40, 40}}, 0, 0, 1},
        {"a box twice a face's width on it", {{80, 80, 80, 80}}, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        faceeval::PhotoTally tally;
        tally.add(c.boxes, judged);
        // The count of faces comes from the candidates labelled 1, not from the boxes, so it is 2
        // even when no box is given.
        EXPECT_EQ(tally.faces, 2);
        EXPECT_EQ(tally.found, c.found);
        EXPECT_EQ(tally.falseFaces, c.falseFaces);
        EXPECT_EQ(tally.unjudged, c.unjudged);
    }
}

}  // namespace
