// The face evaluation set: its box-matching rule, its bands, and the committed labels.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "scene_set.h"
#include "scene_truth.h"
#include "scoring.h"
#include "support/temp_dir.h"

namespace {

using namespace faceeval;

TEST(FaceEvalScoring, MatchingRule) {
    const std::vector<cv::Rect> faces = {{100, 100, 50, 50}, {160, 100, 50, 50}};
    const struct {
        const char* what;
        std::vector<Detection> detections;
        std::vector<bool> found;
        int falsePositives;
    } cases[] = {
        {"exact boxes", {{{100, 100, 50, 50}, 0.9f}, {{160, 100, 50, 50}, 0.9f}}, {true, true}, 0},
        {"IoU just over 0.4 matches", {{{100, 100, 50, 29}, 0.9f}}, {true, false}, 0},
        {"IoU under 0.4 is a false positive", {{{100, 100, 50, 19}, 0.9f}}, {false, false}, 1},
        {"a second box on a found face is a false positive",
         {{{100, 100, 50, 50}, 0.9f}, {{102, 102, 50, 50}, 0.8f}},
         {true, false},
         1},
        {"tiny unmatched boxes are ignored", {{{10, 10, 13, 13}, 0.9f}, {{300, 10, 14, 14}, 0.9f}}, {false, false}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SceneScore score = scoreScene(faces, c.detections);
        EXPECT_EQ(score.found, c.found);
        EXPECT_EQ(score.falsePositives(), c.falsePositives);
    }
}

TEST(FaceEvalScoring, StrongerDetectionsChooseFirst) {
    // The 0.9 box overlaps both faces and takes the one it overlaps most, so the weaker box,
    // listed first, finds its face taken: taken in list order, both faces would count as found.
    const std::vector<cv::Rect> faces = {{100, 100, 50, 50}, {130, 100, 50, 50}};
    const SceneScore score = scoreScene(faces, {{{95, 100, 50, 50}, 0.6f}, {{112, 100, 50, 50}, 0.9f}});
    EXPECT_EQ(score.found, (std::vector<bool>{true, false}));
    EXPECT_EQ(score.falsePositives(), 1);
}

TEST(FaceEvalScoring, BandsCountFacesByWidth) {
    Tally tally;
    const std::vector<cv::Rect> faces = {
        {0, 0, 20, 20}, {0, 0, 24, 24}, {0, 0, 39, 39}, {0, 0, 40, 40}, {0, 0, 80, 80}};
    SceneScore score;
    score.found = {true, false, true, true, false};
    score.falseDetections.resize(3);
    tally.add(faces, score);
    tally.add({}, SceneScore{});
    const struct {
        std::size_t band;
        int faces;
        double recall;
    } expected[] = {{0, 3, 2.0 / 3}, {1, 2, 0.5}, {2, 1, 1.0}, {3, 1, 0.0}, {4, 2, 0.5}};
    for (const auto& e : expected) {
        SCOPED_TRACE(BANDS[e.band].name);
        EXPECT_EQ(tally.faces(e.band), e.faces);
        EXPECT_DOUBLE_EQ(tally.recall(e.band), e.recall);
    }
    EXPECT_DOUBLE_EQ(tally.falsePositivesPerFrame(), 1.5);
}

// A box centred in a region left out of the scoring (a photo that is not one tight face, a
// background walker's head) is neither a find nor a false face; it still finds a labelled face.
TEST(FaceEvalScoring, BoxesCentredInIgnoredRegionsAreNotFalse) {
    const std::vector<cv::Rect> faces = {{100, 100, 50, 50}};
    const std::vector<cv::Rect> ignored = {{300, 100, 60, 60}, {90, 90, 70, 70}};
    const struct {
        const char* what;
        Detection detection;
        bool found;
        int falsePositives;
    } cases[] = {
        {"centred in a region", {{310, 110, 30, 30}, 0.9f}, false, 0},
        {"overlapping a region, centred outside it", {{345, 100, 40, 40}, 0.9f}, false, 1},
        {"a face inside a region is still found", {{100, 100, 50, 50}, 0.9f}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SceneScore score = scoreScene(faces, {c.detection}, ignored);
        EXPECT_EQ(score.found, std::vector<bool>{c.found});
        EXPECT_EQ(score.falsePositives(), c.falsePositives);
    }
}

// A class of faces (the masked ones, say) keeps the recall of its own faces under the
// matching of the whole scene, and the scene's false positives.
TEST(FaceEvalScoring, AClassTallyCountsOnlyItsFaces) {
    const std::vector<cv::Rect> faces = {{0, 0, 30, 30}, {50, 0, 30, 30}, {0, 50, 60, 60}};
    SceneScore score;
    score.found = {true, false, false};
    score.falseDetections.resize(1);
    Tally masked, bare;
    masked.add(faces, score, {false, true, true});
    bare.add(faces, score, {true, false, false});
    EXPECT_EQ(masked.faces(0), 1);
    EXPECT_DOUBLE_EQ(masked.recall(0), 0.0);
    EXPECT_EQ(masked.faces(4), 1);
    EXPECT_EQ(bare.faces(0), 1);
    EXPECT_DOUBLE_EQ(bare.recall(0), 1.0);
    EXPECT_EQ(bare.faces(4), 0);
    EXPECT_DOUBLE_EQ(masked.falsePositivesPerFrame(), 1.0);
    EXPECT_TRUE(FaceSpec{"with_mask/with_mask_12.jpg"}.masked());
    EXPECT_FALSE(FaceSpec{"without_mask/with_mask_12.jpg"}.masked());
    SceneSpec scene;
    scene.faces = {{"without_mask/a.jpg"}, {"with_mask/b.jpg"}, {"with_mask/c.jpg"}};
    EXPECT_EQ(facesOfClass(scene, true), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(facesOfClass(scene, false), (std::vector<bool>{true, false, false}));
}

const std::string LABELS =
    std::string(std::getenv("LUMORA_SOURCE_DIR") ? std::getenv("LUMORA_SOURCE_DIR") : ".") + "/tools/face-eval/data";

TEST(FaceEvalLabels, ScenesHoldSeparateFacesOfTheLabelledSizes) {
    const std::vector<SceneSpec> scenes = readScenes(LABELS);
    ASSERT_EQ(scenes.size(), 400u);
    std::set<std::string> tuningPhotos, heldOutPhotos;
    for (const SceneSpec& scene : scenes) {
        SCOPED_TRACE("scene " + std::to_string(scene.id));
        const cv::Rect frame(cv::Point(), scene.size);
        for (std::size_t i = 0; i < scene.faces.size(); ++i) {
            const cv::Rect pasted = pastedRect(scene.faces[i].face);
            EXPECT_EQ(pasted & frame, pasted);
            EXPECT_GE(scene.faces[i].face.width, 20);
            EXPECT_LE(scene.faces[i].face.width, 200);
            for (std::size_t j = 0; j < i; ++j) EXPECT_EQ((pasted & pastedRect(scene.faces[j].face)).area(), 0);
            (scene.part == Part::Tuning ? tuningPhotos : heldOutPhotos).insert(scene.faces[i].photo);
        }
    }
    for (const std::string& photo : heldOutPhotos) EXPECT_EQ(tuningPhotos.count(photo), 0u) << photo;
    EXPECT_GT(heldOutPhotos.size(), 100u);
}

TEST(FaceEvalLabels, WrittenLabelsReadBackTheSame) {
    const std::vector<SceneSpec> scenes = readScenes(LABELS);
    const lmtest::TempDir dir;
    writeScenes(scenes, dir.path().string());
    const std::vector<SceneSpec> again = readScenes(dir.path().string());
    ASSERT_EQ(again.size(), scenes.size());
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        EXPECT_EQ(again[i].background, scenes[i].background);
        EXPECT_EQ(again[i].jpegQuality, scenes[i].jpegQuality);
        ASSERT_EQ(again[i].faces.size(), scenes[i].faces.size());
        for (std::size_t f = 0; f < scenes[i].faces.size(); ++f) {
            EXPECT_EQ(again[i].faces[f].face, scenes[i].faces[f].face);
            EXPECT_DOUBLE_EQ(again[i].faces[f].angle, scenes[i].faces[f].angle);
        }
    }
}

TEST(FaceEvalLabels, ScenesRenderTheSamePixelsEachTime) {
    const char* photos = std::getenv("LUMORA_FACE_PHOTOS");
    const Sources sources{photos ? photos : "/work/shared/data/facemask", "/usr/lib/python3/dist-packages/skimage/data",
                          "/usr/share/doc/opencv-doc/examples/data"};
    if (!std::filesystem::exists(sources.photoRoot)) GTEST_SKIP() << "face photographs missing";
    const std::vector<SceneSpec> scenes = readScenes(LABELS);
    const SceneSpec& scene = scenes.at(0);
    ASSERT_FALSE(scene.faces.empty());
    const cv::Mat first = renderScene(scene, sources);
    const cv::Mat second = renderScene(scene, sources);
    ASSERT_EQ(first.size(), scene.size);
    EXPECT_EQ(cv::norm(first, second, cv::NORM_INF), 0.0);
    SceneSpec bare = scene;
    bare.faces.clear();
    const cv::Mat background = renderScene(bare, sources);
    for (const FaceSpec& face : scene.faces)
        EXPECT_GT(cv::norm(first(face.face), background(face.face), cv::NORM_L1) / face.face.area(), 10.0);
}

// A scene's truth drops the faces of photos that are not one tight face (keeping the classes
// of the rest in step) and leaves out their pasted photos and the heads of the background's
// people, mapped through the background's crop into the scene.
TEST(FaceEvalTruth, LeavesOutWiderPhotosAndTheBackgroundsHeads) {
    const cv::Size vtestSize(768, 576);
    LabelExceptions exceptions;
    exceptions.notSingleTightFaces = {"with_mask/with_mask_0002.jpg"};
    exceptions.headsByFrame[120] = {{384, 288, 30, 24}};
    SceneSpec scene;
    scene.size = {1024, 768};
    scene.background = "vtest.avi@120";
    scene.backgroundCrop = {0.5, 0.5, 0.5, 0.5};  // the lower right quarter of the frame
    scene.faces = {{"with_mask/with_mask_0001.jpg", {10, 10, 40, 40}},
                   {"with_mask/with_mask_0002.jpg", {100, 100, 80, 80}},
                   {"without_mask/without_mask_0003.jpg", {300, 10, 40, 40}}};
    const SceneTruth truth = sceneTruth(scene, exceptions, vtestSize);
    EXPECT_EQ(truth.faces, (std::vector<cv::Rect>{{10, 10, 40, 40}, {300, 10, 40, 40}}));
    EXPECT_EQ(truth.masked, (std::vector<bool>{true, false}));
    // The crop scales by 1024 / 384 = 8 / 3: the head, 30 x 24 at the crop's corner, becomes
    // 80 x 64 at the scene's.
    EXPECT_EQ(truth.ignored, (std::vector<cv::Rect>{pastedRect({100, 100, 80, 80}), {0, 0, 80, 64}}));

    scene.background = "vtest.avi@0";  // no head marked on that frame
    EXPECT_EQ(sceneTruth(scene, exceptions, vtestSize).ignored.size(), 1u);
}

// The committed exceptions name photos that the two drawings use, and people on every frame
// the scenes take from vtest.avi; a malformed line is an error that names it.
TEST(FaceEvalTruth, TheCommittedExceptionsReadAndApply) {
    const LabelExceptions exceptions =
        readLabelExceptions(LABELS + "/not-single-tight-faces.csv", LABELS + "/vtest-heads.csv");
    EXPECT_EQ(exceptions.notSingleTightFaces.size(), 19u);
    std::set<std::string> used;
    std::set<int> vtestFrames;
    for (const std::string& drawing : {LABELS, LABELS + "/seed21"})
        for (const SceneSpec& scene : readScenes(drawing)) {
            for (const FaceSpec& face : scene.faces) used.insert(face.photo);
            if (vtestFrame(scene.background) >= 0) vtestFrames.insert(vtestFrame(scene.background));
        }
    for (const std::string& photo : exceptions.notSingleTightFaces) EXPECT_TRUE(used.count(photo)) << photo;
    ASSERT_FALSE(vtestFrames.empty());
    for (const int frame : vtestFrames) EXPECT_TRUE(exceptions.headsByFrame.count(frame)) << frame;

    const lmtest::TempDir dir;
    const std::string broken = (dir.path() / "heads.csv").string();
    std::ofstream(broken) << "frame,x,y,width,height\n120,1,2,three,4\n";
    try {
        readLabelExceptions(LABELS + "/not-single-tight-faces.csv", broken);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("120,1,2,three,4"), std::string::npos) << e.what();
    }
    EXPECT_THROW(readLabelExceptions(LABELS + "/no-such-file.csv", LABELS + "/vtest-heads.csv"), std::runtime_error);
}

}  // namespace
