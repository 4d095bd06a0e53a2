// The face-count tool's label file and its comparison of face tracks with labelled passages.

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "face_labels.h"
#include "face_scoring.h"
#include "support/temp_dir.h"

namespace {

using face_count::FaceBox;
using std::chrono::milliseconds;

const cv::Rect LEFT(100, 100, 60, 70);
const cv::Rect RIGHT(400, 100, 60, 70);

lm::Person face(std::uint32_t id, const cv::Rect& box) {
    lm::Person p;
    p.id = id;
    p.boundingBox = box;
    return p;
}

lm::AggregatedPerson summary(std::uint32_t id, milliseconds duration) {
    lm::AggregatedPerson s;
    s.id = id;
    s.totalDetectionDuration = duration;
    s.totalDwellDuration = duration;
    return s;
}

// Face 1 passes on the left in frames 0 to 3 (passage 1) and comes back in frames 10 to 13
// (passage 3); face 2 passes on the right in frames 0 to 3 (passage 2).
std::vector<FaceBox> twoFacesOneBack() {
    std::vector<FaceBox> labels;
    for (int frame = 0; frame < 4; ++frame) {
        labels.push_back({1, 1, frame, LEFT});
        labels.push_back({2, 2, frame, RIGHT});
        labels.push_back({1, 3, 10 + frame, LEFT});
    }
    return labels;
}

TEST(FaceCountLabels, BoxesAreWrittenAndReadBackAndBadLinesNamed) {
    lmtest::TempDir dir;
    const std::string path = dir.file("labels.csv");
    const std::vector<FaceBox> written = {{1, 1, 0, LEFT, false, 0.0}, {2, 2, 5, RIGHT, true, 0.37}};
    face_count::writeFaceLabels(path, written, "drawn for a test\nsecond line");
    const std::vector<FaceBox> read = face_count::readFaceLabels(path);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].face, 2);
    EXPECT_EQ(read[1].passage, 2);
    EXPECT_EQ(read[1].frame, 5);
    EXPECT_EQ(read[1].box, RIGHT);
    EXPECT_TRUE(read[1].masked);
    EXPECT_DOUBLE_EQ(read[1].covered, 0.37);

    for (const char* bad : {"1,1,0,100,100,60\n", "1,1,0,100,100,60,70,yes,0\n", "1,1,0,100,100,60,70,0,1.5\n"}) {
        std::ofstream(path) << "face,passage,frame,x,y,width,height,masked,covered\n" << bad;
        try {
            face_count::readFaceLabels(path);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(":2:"), std::string::npos) << error.what();
        }
    }
}

// A passage spans its first to its last box; a box that a nearer face mostly hides is not
// matched to an id.
TEST(FaceCountLabels, PassagesSpanTheirBoxesAndHiddenBoxesAreNotScored) {
    const std::vector<FaceBox> labels = {{1, 1, 4, LEFT, false, 0.0},
                                         {1, 1, 9, LEFT, false, 0.0},
                                         {1, 1, 6, LEFT, false, face_count::MAX_SCORED_COVER + 0.01},
                                         {2, 2, 5, RIGHT, false, face_count::MAX_SCORED_COVER}};
    const people_count::WalkerLabels passages = face_count::passageLabels(labels);
    ASSERT_EQ(passages.passages.size(), 2u);
    EXPECT_EQ(passages.passages.at(1).entryFrame, 4);
    EXPECT_EQ(passages.passages.at(1).exitFrame, 9);
    ASSERT_EQ(passages.boxes.size(), 3u);
    for (const people_count::LabelledBox& box : passages.boxes) EXPECT_NE(box.frame, 6);
}

// The ids the tracker gave decide the switches, the ids on two faces and the ids kept over
// two passages of one face.
TEST(FaceCountScoring, SwitchesSwapsAndJoinedPassagesFollowTheIdsEachPassageTakes) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> idsPerFrame;  // (left, right) in frames 0-3
        std::uint32_t returnId;                                            // of passage 3
        double switchesPerPassage;
        int swaps;
        int joined;
    };
    const Case cases[] = {
        {"each passage its own id", {{1, 2}, {1, 2}, {1, 2}, {1, 2}}, 3, 0.0, 0, 0},
        {"the face that comes back keeps its id", {{1, 2}, {1, 2}, {1, 2}, {1, 2}}, 1, 0.0, 0, 1},
        {"two faces swap where they cross", {{1, 2}, {1, 2}, {2, 1}, {2, 1}}, 3, 2.0 / 3, 2, 0},
        {"a passage breaks in two", {{1, 2}, {1, 2}, {1, 4}, {1, 4}}, 3, 1.0 / 3, 0, 0},
        {"a face takes the id of one that left", {{1, 2}, {1, 2}, {1, 2}, {1, 2}}, 2, 0.0, 1, 0},
    };
    for (const Case& c : cases) {
        std::map<int, std::vector<lm::Person>> tracked;
        for (int frame = 0; frame < 4; ++frame) {
            tracked[frame] = {face(c.idsPerFrame[frame].first, LEFT), face(c.idsPerFrame[frame].second, RIGHT)};
            tracked[10 + frame] = {face(c.returnId, LEFT)};
        }
        const face_count::FaceCountScore score = face_count::scoreFaceCount(twoFacesOneBack(), tracked, {}, 10.0);
        ASSERT_EQ(score.passages.size(), 3u) << c.name;
        EXPECT_EQ(score.faces, 2) << c.name;
        EXPECT_DOUBLE_EQ(score.switchesPerPassage, c.switchesPerPassage) << c.name;
        EXPECT_EQ(score.identitySwaps, c.swaps) << c.name;
        EXPECT_EQ(score.joinedPassages, c.joined) << c.name;
    }
}

// The count is the summaries written; each passage is measured by the summary of the id most
// of its boxes took, against its time in view (first to last labelled frame).
TEST(FaceCountScoring, TracksCountedAndDurationsComeFromTheSummaries) {
    std::map<int, std::vector<lm::Person>> tracked;
    for (int frame = 0; frame < 4; ++frame) {
        tracked[frame] = {face(1, LEFT), face(frame < 3 ? 2 : 5, RIGHT)};
        tracked[10 + frame] = {face(9, RIGHT)};  // id 9: a face where none is labelled
        if (frame == 0 || frame == 3) tracked[10 + frame].push_back(face(3, LEFT));
    }
    // Passage 1 (0.3 s in view) summarised at 0.3 s, passage 2 at 0.1 s, passage 3 (not found
    // in its middle two frames) too short for a summary; one summary on no labelled face.
    const std::vector<lm::AggregatedPerson> summaries = {summary(1, milliseconds(300)), summary(2, milliseconds(100)),
                                                         summary(9, milliseconds(1500))};
    const face_count::FaceCountScore score = face_count::scoreFaceCount(twoFacesOneBack(), tracked, summaries, 10.0);
    EXPECT_EQ(score.tracksCounted, 3u);
    EXPECT_EQ(score.tracksOnNoFace, 1u);
    EXPECT_EQ(score.distinctIds, 5u);
    EXPECT_EQ(score.uncounted, 1) << "passage 3";
    EXPECT_EQ(score.split, 0) << "id 5 of passage 2 has no summary";
    ASSERT_EQ(score.passages.size(), 3u);
    EXPECT_EQ(score.passages[1].mainId, 2u);
    EXPECT_EQ(score.passages[1].inView, milliseconds(300));
    EXPECT_EQ(score.passages[1].detectionDuration, milliseconds(100));
    EXPECT_FALSE(score.passages[2].detectionDuration.has_value());
    EXPECT_EQ(score.passages[2].track.longestMiss, 2);
    EXPECT_EQ(score.longestMiss, 2);
    EXPECT_EQ(score.bare.labelled, 12);
    EXPECT_EQ(score.bare.matched, 10);
    EXPECT_EQ(score.masked.labelled, 0);

    std::vector<lm::AggregatedPerson> withBothPieces = summaries;
    withBothPieces.push_back(summary(5, milliseconds(1000)));
    const face_count::FaceCountScore twoPieces =
        face_count::scoreFaceCount(twoFacesOneBack(), tracked, withBothPieces, 10.0);
    EXPECT_EQ(twoPieces.split, 1) << "passage 2 written as two summaries";
    EXPECT_EQ(twoPieces.tracksCounted, 4u);

    // Face 1 comes back under the id of its first passage: that summary is the first
    // passage's, so the second is not counted.
    for (int frame = 0; frame < 4; ++frame) tracked[10 + frame] = {face(1, LEFT)};
    const face_count::FaceCountScore joined = face_count::scoreFaceCount(twoFacesOneBack(), tracked, summaries, 10.0);
    EXPECT_EQ(joined.uncounted, 1);
    EXPECT_EQ(joined.joinedPassages, 1);

    const face_count::DurationError error = face_count::durationError(score, false);
    EXPECT_EQ(error.passages, 2);
    EXPECT_DOUBLE_EQ(error.meanMs, -100.0);
    EXPECT_DOUBLE_EQ(error.meanAbsoluteMs, 100.0);
    EXPECT_DOUBLE_EQ(error.medianMs, -100.0);
    EXPECT_EQ(face_count::durationError({}, true).passages, 0);
}

}  // namespace
