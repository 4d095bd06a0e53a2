/*
 * Tests the model-file paths, the face-crop geometry, when each face and body stage reloads its
 * network, how failed loads are reported, estimators running in parallel and batched forward
 * passes. lmtest::ModelDir supplies both the settings and a model directory whose files can be
 * removed and restored. A stage counts as having reloaded when, with its files removed after a
 * good first load, its next settings update throws. The StageUnderTest table lets the same checks
 * run over all eight stages, each built fresh by its make function.
 */
#include <gtest/gtest.h>

#include "lm_network.h"

namespace {

// The expected paths join the directory, a slash and the base, add "_quantized" only for
// QUANTIZED, then end in ".xml.enc" and ".bin.enc". A directory that already ends in a slash gives
// a double slash, and an out-of-range type value such as 7 gets no suffix.
TEST(ModelFiles, NamesFollowDirectoryBaseAndType) {
    const struct {
        const char* dir;
        const char* base;
        lm::Settings::NetworkType type;
        const char* xml;
        const char* bin;
    } cases[] = {
        {"./networks", "detect_regular", lm::Settings::QUANTIZED, "./networks/detect_regular_quantized.xml.enc",
         "./networks/detect_regular_quantized.bin.enc"},
        {"./networks", "agegender", lm::Settings::NORMAL, "./networks/agegender.xml.enc",
         "./networks/agegender.bin.enc"},
        {"./networks/", "emotion", lm::Settings::NORMAL, "./networks//emotion.xml.enc", "./networks//emotion.bin.enc"},
        {"/m", "smile", static_cast<lm::Settings::NetworkType>(7), "/m/smile.xml.enc", "/m/smile.bin.enc"},
    };
    for (const auto& c : cases) {
        // Each case is checked separately, so one wrong row does not hide another.
        const lm::ModelFiles files = lm::modelFiles(c.dir, c.base, c.type);
        EXPECT_EQ(files.description, c.xml);
        EXPECT_EQ(files.weights, c.bin);
    }
}

}  // namespace

// ---- What the eight stages share: the face crop, the reload rule, the target, failures.

#include <functional>
#include <memory>
#include <set>

#include "face_estimator.h"
#include "lm_age_gender.h"
#include "lm_bodydetector.h"
#include "lm_bodyencoder.h"
#include "lm_emotions.h"
#include "lm_facedetector.h"
#include "lm_facemask.h"
#include "lm_headpose.h"
#include "lm_smile.h"
#include "support/stages.h"

namespace {

// The expected squares fit four steps: pad each side by 30% of the box, scale to 7/8 about the
// centre, clip to the frame, then centre a square of the shorter side. Trace of the third case:
// 620,440,40,40 pads to 608,428,64,64, scales to 612,432,56,56 and clips to 28 x 48. The 20 spare
// rows split 10 above, giving 612,442,28,28.
TEST(FaceCrop, SquareIsPaddedShrunkClippedAndCentred) {
    const cv::Mat frame(480, 640, CV_8UC3);
    const struct {
        cv::Rect box, square;
    } cases[] = {
        {{100, 50, 40, 60}, {92, 52, 56, 56}},     // padded 88,32,64,96, shrunk 92,38,56,84
        {{0, 100, 40, 40}, {0, 96, 48, 48}},       // clipped at the left edge to 0,92,48,56
        {{620, 440, 40, 40}, {612, 442, 28, 28}},  // 612,432,56,56 clipped to 28 x 48
        {{100, 50, 40, 61}, {92, 52, 56, 56}},     // 92,38,56,85: 14 rows above, the odd 15th below
    };
    for (const auto& c : cases) EXPECT_EQ(lm::faceCropSquare(c.box, frame), c.square) << c.box;
}

// A box is skipped when its width or height is below 15, or when it lies wholly outside the 640 x
// 480 frame. A box that only reaches past the edge, such as x 630 with width 40, still gives a
// crop.
TEST(FaceCrop, UndersizedAndOutsideBoxesAreSkipped) {
    const cv::Mat frame(480, 640, CV_8UC3);
    const struct {
        cv::Rect box;
        bool skipped;
    } cases[] = {
        {{100, 100, 14, 40}, true}, {{100, 100, 40, 14}, true},   {{100, 100, 15, 15}, false},
        {{700, 100, 40, 40}, true}, {{-100, -100, 40, 40}, true}, {{630, 100, 40, 40}, false},
    };
    // An empty crop from estimatorCrop means the estimators leave that face alone.
    for (const auto& c : cases) EXPECT_EQ(lm::estimatorCrop(c.box, frame).empty(), c.skipped) << c.box;
}

// The eight stages behind one face, for the table of what reloads.
struct StageUnderTest {
    std::string name;
    std::vector<std::string> bases;
    std::function<std::unique_ptr<lm::ISettingsObserver>()> make;
    std::function<int(const lm::ISettingsObserver&)> target;
};

// The downcast in target is valid because it is only ever applied to an object built by the make
// lambda of the same entry.
template <typename Stage>
StageUnderTest stage(const std::string& name, std::vector<std::string> bases) {
    return {name, std::move(bases), [] { return std::make_unique<Stage>(); },
            [](const lm::ISettingsObserver& s) { return static_cast<const Stage&>(s).preferableTarget(); }};
}

// The function-local static builds the table once. The face detector lists two bases, and both are
// removed and restored around its checks.
const std::vector<StageUnderTest>& allStages() {
    static const std::vector<StageUnderTest> stages = {
        stage<lm::FaceDetector>("face", {"detect_regular", "detect_long"}),
        stage<lm::AgeGender>("agegender", {"agegender"}),
        stage<lm::HeadposeEstimator>("headpose", {"headpose"}),
        stage<lm::Smile>("smile", {"smile"}),
        stage<lm::FaceMask>("facemask", {"facemask"}),
        stage<lm::EmotionsEstimator>("emotion", {"emotion"}),
        stage<lm::BodyDetector>("body", {"bodydetect"}),
        stage<lm::BodyEncoder>("encoder", {"bodyencoder"}),
    };
    return stages;
}

// ALL is used where every stage is expected to reload.
const std::set<std::string> ALL = {"face", "agegender", "headpose", "smile", "facemask", "emotion", "body", "encoder"};

// Rows are read from the table: the face detector reloads on every update, even when nothing
// changed. Changing between CPU and a GPU target, the network type or the model directory reloads
// every stage. GPU to GPU_MT reloads only the face detector, as both map to the same OpenCV
// target. Of the switches, only useAge and useGender also reload agegender.
TEST(StageReload, WhatReloadsOnWhichChange) {
    // A stage reloads when its model files are read again: with them removed after the
    // first load, exactly the reloading stages fail.
    const struct {
        const char* what;
        lm::Settings::DnnTarget from;
        std::function<void(lm::Settings&)> change;
        std::set<std::string> reloads;
    } rows[] = {
        {"nothing", lm::Settings::CPU, [](lm::Settings&) {}, {"face"}},
        {"CPU to GPU", lm::Settings::CPU, [](lm::Settings& s) { s.dnnTarget = lm::Settings::GPU; }, ALL},
        {"GPU to CPU", lm::Settings::GPU, [](lm::Settings& s) { s.dnnTarget = lm::Settings::CPU; }, ALL},
        {"GPU to GPU_MT", lm::Settings::GPU, [](lm::Settings& s) { s.dnnTarget = lm::Settings::GPU_MT; }, {"face"}},
        {"network type", lm::Settings::CPU, [](lm::Settings& s) { s.networkType = lm::Settings::QUANTIZED; }, ALL},
        {"model directory", lm::Settings::CPU, [](lm::Settings& s) { s.neuralNetworksPath += "/elsewhere"; }, ALL},
        {"useSmile", lm::Settings::CPU, [](lm::Settings& s) { s.useSmile = false; }, {"face"}},
        {"useHeadpose", lm::Settings::CPU, [](lm::Settings& s) { s.useHeadpose = false; }, {"face"}},
        {"useAge", lm::Settings::CPU, [](lm::Settings& s) { s.useAge = false; }, {"face", "agegender"}},
        {"useGender", lm::Settings::CPU, [](lm::Settings& s) { s.useGender = false; }, {"face", "agegender"}},
        {"detection range",
         lm::Settings::CPU,
         [](lm::Settings& s) { s.detectionRange = lm::Settings::LONG; },
         {"face"}},
        {"face limits",
         lm::Settings::CPU,
         [](lm::Settings& s) {
             s.maxNumFaces = 3;
             s.minFaceSize = 20;
         },
         {"face"}},
    };
    lmtest::ModelDir models;
    for (const auto& row : rows)
        for (const StageUnderTest& st : allStages()) {
            SCOPED_TRACE(std::string(row.what) + ", " + st.name);
            // before and after differ only in the field that the row changes, so a reload can be
            // blamed on that field alone.
            lm::Settings before = models.settings();
            before.dnnTarget = row.from;
            lm::Settings after = before;
            row.change(after);
            const bool reloads = row.reloads.count(st.name) > 0;

            auto stage = st.make();
            // The first load must find the files, so it runs before they are removed.
            stage->onSettingsUpdate(before);
            // With the files gone, any stage that reads them again throws std::runtime_error.
            for (const std::string& base : st.bases) models.remove(base);
            if (reloads) {
                EXPECT_THROW(stage->onSettingsUpdate(after), std::runtime_error);
                // A failed reload keeps the previous network and so its old target, for example
                // CPU when a CPU to GPU switch fails.
                EXPECT_EQ(st.target(*stage), lm::dnnTargetFor(before.gpuTargetEnabled()));  // kept
            } else {
                EXPECT_NO_THROW(stage->onSettingsUpdate(after));
                // Without a reload the target still follows the new settings: GPU to GPU_MT stays
                // on the OpenCL target.
                EXPECT_EQ(st.target(*stage), lm::dnnTargetFor(after.gpuTargetEnabled()));
            }
            // The files are restored so that the next stage and row start from a full directory.
            for (const std::string& base : st.bases) models.restore(base);
        }
}

// The sequence repeats targets and moves between GPU and GPU_MT to show that the target is set
// even when nothing reloads. CPU maps to DNN_TARGET_CPU, while GPU and GPU_MT both map to
// DNN_TARGET_OPENCL.
TEST(StageReload, TargetIsSetOnEveryUpdate) {
    lmtest::ModelDir models;
    const struct {
        lm::Settings::DnnTarget target;
        int expected;
    } sequence[] = {
        {lm::Settings::CPU, cv::dnn::DNN_TARGET_CPU},       {lm::Settings::GPU, cv::dnn::DNN_TARGET_OPENCL},
        {lm::Settings::GPU_MT, cv::dnn::DNN_TARGET_OPENCL}, {lm::Settings::GPU_MT, cv::dnn::DNN_TARGET_OPENCL},
        {lm::Settings::CPU, cv::dnn::DNN_TARGET_CPU},       {lm::Settings::CPU, cv::dnn::DNN_TARGET_CPU}};
    for (const StageUnderTest& st : allStages()) {
        SCOPED_TRACE(st.name);
        auto stage = st.make();
        for (const auto& step : sequence) {
            lm::Settings s = models.settings();
            s.dnnTarget = step.target;
            stage->onSettingsUpdate(s);
            EXPECT_EQ(st.target(*stage), step.expected);
        }
    }
}

TEST(StageReload, MissingModelIsLoggedAndThrownAndThePreviousNetworkKeepsRunning) {
    lmtest::ModelDir models;
    lm::Smile smile;
    smile.onSettingsUpdate(models.settings());
    const cv::Mat frame = lmtest::colourFrame(128, 128, 160);  // blue 160: smile 0.881
    std::vector<lm::Person> people = {lmtest::faceAt({200, 150, 100, 100})};
    smile.estimate(frame, people);
    const float before = people[0].smile;
    ASSERT_NEAR(before, 0.881f, 0.01f);

    // Only the quantized description is removed, so the normal network loaded above stays usable
    // and the switch to QUANTIZED must open a missing file.
    std::filesystem::remove(models.path() + "/smile_quantized.xml.enc");
    lm::Settings quantized = models.settings();
    quantized.networkType = lm::Settings::QUANTIZED;
    // The exception text and the log line must both be exactly this message.
    const std::string message = "Error opening file : " + models.path() + "/smile_quantized.xml.enc";
    {
        // The capture is scoped to the failing update, so it holds that call's log and nothing
        // from the load or estimate.
        lmtest::LogCapture log;
        try {
            smile.onSettingsUpdate(quantized);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
        // The failure is logged once, with an "error: " prefix and a newline, and also thrown.
        EXPECT_EQ(log.text(), "error: " + message + "\n");
    }
    // A fresh person clears the earlier smile value, so equality proves that the old network
    // produced it again.
    people = {lmtest::faceAt({200, 150, 100, 100})};
    smile.estimate(frame, people);
    EXPECT_EQ(people[0].smile, before);
}

TEST(StageReload, FailedReloadIsTriedAgainWithTheSameSettings) {
    lmtest::ModelDir models;
    lm::AgeGender ageGender;
    ageGender.onSettingsUpdate(models.settings());
    models.remove("agegender");
    lm::Settings quantized = models.settings();
    quantized.networkType = lm::Settings::QUANTIZED;
    quantized.dnnTarget = lm::Settings::GPU;
    // The first failure happens after a good load with the default settings.
    EXPECT_THROW(ageGender.onSettingsUpdate(quantized), std::runtime_error);
    // Not taken for loaded: the same settings read the files again.
    EXPECT_THROW(ageGender.onSettingsUpdate(quantized), std::runtime_error);
    // Both failed attempts leave the first load's CPU target in place.
    EXPECT_EQ(ageGender.preferableTarget(), cv::dnn::DNN_TARGET_CPU);
    models.restore("agegender");
    EXPECT_NO_THROW(ageGender.onSettingsUpdate(quantized));
    // Once the files are back, the same settings load and the target becomes OpenCL.
    EXPECT_EQ(ageGender.preferableTarget(), cv::dnn::DNN_TARGET_OPENCL);
    // Back to the first settings: a change again, so a reload that now fails.
    models.remove("agegender");
    // The default settings now differ from the loaded quantized ones, so this counts as a change
    // and reads the removed files.
    EXPECT_THROW(ageGender.onSettingsUpdate(models.settings()), std::runtime_error);
}

TEST(StageReload, UnparsableModelPassesOnUnlogged) {
    lmtest::ModelDir models;
    lm::FaceMask mask;
    mask.onSettingsUpdate(models.settings());
    // The string is encrypted so that decryption succeeds and only the XML parse fails.
    lm::fs::writeFile(models.path() + "/facemask_quantized.xml.enc",
                      lm::crypt::encryptString("<net", lm::crypt::DEFAULT_KEY, lm::crypt::DEFAULT_IV));
    lm::Settings quantized = models.settings();
    quantized.networkType = lm::Settings::QUANTIZED;
    lmtest::LogCapture log;
    try {
        // The parse error passes through as a cv::Exception, not std::runtime_error. Its err text
        // gains the names of both network files.
        mask.onSettingsUpdate(quantized);
        ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_NE(e.err.find("malformed XML"), std::string::npos) << e.err;
        EXPECT_NE(e.err.find("; network files " + models.path() + "/facemask_quantized.xml.enc and " + models.path() +
                             "/facemask_quantized.bin.enc"),
                  std::string::npos)
            << e.err;
    }
    // Unlike a missing or undecryptable file, a parse error leaves the log empty.
    EXPECT_EQ(log.text(), "");
}

TEST(StageReload, UndecryptableModelIsLoggedWithTheCipherMessage) {
    lmtest::ModelDir models;
    lm::BodyEncoder encoder;
    // Only the weights file is replaced, with plain text that is not whole cipher blocks, so this
    // first load fails while decrypting.
    lm::fs::writeFile(models.path() + "/bodyencoder.bin.enc", "not a ciphertext of whole blocks");
    lmtest::LogCapture log;
    EXPECT_THROW(encoder.onSettingsUpdate(models.settings()), std::runtime_error);
    // Two lines are logged in this order: the model-file message naming the file, then the cipher
    // library's own message.
    EXPECT_EQ(log.text(), "error: Model file " + models.path() +
                              "/bodyencoder.bin.enc cannot be decrypted: it is damaged or cut short\n"
                              "error: Decryption finalization failed\n");
}

}  // namespace

// ---- Concurrency: the five estimators share one list, each writing its own fields.

#include <atomic>
#include <thread>

namespace {

// OpenCV hands its inner loops to TBB workers, whose synchronisation ThreadSanitizer cannot
// see (TBB is not instrumented). Run those loops on the calling threads instead, so that
// every access to a stage's network stays visible and a race on one is still reported.
class OpenCvSingleThreaded {
public:
    // The current thread count is saved so that the destructor can restore it after the test.
    OpenCvSingleThreaded() : mThreads(cv::getNumThreads()) { cv::setNumThreads(1); }
    ~OpenCvSingleThreaded() { cv::setNumThreads(mThreads); }
    OpenCvSingleThreaded(const OpenCvSingleThreaded&) = delete;
    OpenCvSingleThreaded& operator=(const OpenCvSingleThreaded&) = delete;

private:
    int mThreads;
};

TEST(FaceEstimatorsThreads, RunTogetherOnOneListWhileSettingsChange) {
    // It is held for the whole test, so every estimate in it runs with one OpenCV thread.
    const OpenCvSingleThreaded visibleToTheSanitizer;
    lmtest::ModelDir models;
    lm::AgeGender ageGender;
    lm::HeadposeEstimator headpose;
    lm::Smile smile;
    lm::FaceMask faceMask;
    lm::EmotionsEstimator emotions;
    std::vector<lm::ISettingsObserver*> stages = {&ageGender, &headpose, &smile, &faceMask, &emotions};
    // All five stages are loaded before any thread starts, so the first passes have networks.
    for (lm::ISettingsObserver* s : stages) s->onSettingsUpdate(models.settings());

    // The colour values drive the generated networks. The 61 also sets the expected yaw below.
    const cv::Mat frame = lmtest::colourFrame(61, 160, 160);
    // The fourth face is 14 wide, below the crop minimum, so every estimator skips it.
    std::vector<lm::Person> people = {lmtest::faceAt({40, 40, 100, 100}), lmtest::faceAt({300, 100, 60, 60}),
                                      lmtest::faceAt({450, 250, 120, 120}), lmtest::faceAt({10, 300, 14, 40})};
    constexpr int PASSES = 15;
    // All threads spin on go until it is set, so the estimators and the settings changes start
    // together and overlap.
    std::atomic<bool> go{false};
    // The threads capture the stage, frame and people by reference, so every thread must be joined
    // before these locals go out of scope.
    const auto worker = [&](auto& stage) {
        return std::thread([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < PASSES; ++i) stage.estimate(frame, people);
        });
    };
    std::vector<std::thread> threads;
    threads.push_back(worker(ageGender));
    threads.push_back(worker(headpose));
    threads.push_back(worker(smile));
    threads.push_back(worker(faceMask));
    threads.push_back(worker(emotions));
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < PASSES; ++i) {
            // Every switch flips, both age and gender go off together (a reload), and the
            // next round turns everything back on.
            lm::Settings s = models.settings();
            // On is true for odd i, so pass 0 switches everything off. The last pass, i = 14, also
            // switches everything off, which is why the stages are updated again after the join.
            const bool on = i % 2 == 1;
            s.useAge = s.useGender = s.useHeadpose = s.useSmile = s.useFaceMask = s.useEmotions = on;
            for (lm::ISettingsObserver* stage : stages) stage->onSettingsUpdate(s);
        }
    });
    go = true;
    for (std::thread& t : threads) t.join();

    // Switched on again, every stage still works and fills its own fields.
    for (lm::ISettingsObserver* s : stages) s->onSettingsUpdate(models.settings());
    // Each person is rebuilt from its own box, which clears the fields written during the
    // concurrent passes.
    for (lm::Person& p : people) p = lmtest::faceAt(p.boundingBox);
    ageGender.estimate(frame, people);
    headpose.estimate(frame, people);
    smile.estimate(frame, people);
    faceMask.estimate(frame, people);
    emotions.estimate(frame, people);
    // Only the first three faces are large enough for every estimator.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(people[i].age, 30) << i;
        EXPECT_GT(people[i].gender, 0.7f) << i;
        EXPECT_EQ(people[i].headpose.yaw, -33) << i;  // (61 - 128) / 2
        EXPECT_GT(people[i].smile, 0.8f) << i;
        EXPECT_NEAR(people[i].faceMask, 1.0f / 3.0f, 0.01f) << i;
        // happiness and surprise, raised by green and blue, above neutral
        EXPECT_GT(people[i].emotions[4], 2 * people[i].emotions[0]) << i;
        EXPECT_GT(people[i].emotions[6], 2 * people[i].emotions[0]) << i;
    }
    EXPECT_EQ(people[3].age, -1);  // too narrow for every estimator
    EXPECT_EQ(people[3].smile, -1.0f);
}

}  // namespace

// ---- One pass over several images.

namespace {

void expectEachImageItsOwnPass(lm::StageModel& model, const std::vector<cv::Mat>& images, const lm::BlobInput& input) {
    // All images go through one call and are then compared with one call per image. Each output is
    // flattened and compared by its largest absolute difference, up to 1e-5.
    const lm::OutputsPerImage together = model.forwardEach(images, input, {});
    ASSERT_EQ(together.size(), images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const lm::OutputsPerImage alone = model.forwardEach({images[i]}, input, {});
        ASSERT_EQ(alone.size(), 1u);
        ASSERT_EQ(together[i].size(), alone[0].size());
        for (std::size_t k = 0; k < alone[0].size(); ++k) {
            ASSERT_EQ(together[i][k].total(), alone[0][k].total());
            EXPECT_LE(cv::norm(together[i][k].reshape(1, 1), alone[0][k].reshape(1, 1), cv::NORM_INF), 1e-5)
                << "image " << i << " output " << k;
        }
    }
}

// The generated networks, each fed three different images at once and one at a time, and a
// crowd of more images than one pass takes: every image gets its own outputs either way,
// whether the network takes the batch or not, and no pass holds more than a batch.
TEST(StageModelBatch, EveryImageGetsTheOutputsOfItsOwnPass) {
    const struct {
        const char* base;
        lm::BlobInput input;
    } models[] = {
        {"agegender", {{112, 112}, {131, 104, 91}, 1.0}}, {"headpose", {{112, 112}, {131, 104, 91}, 1.0}},
        {"smile", {{64, 64}, {131, 104, 91}, 1.0}},       {"facemask", {{112, 112}, {131, 104, 91}, 1.0}},
        {"emotion", {{112, 112}, {131, 104, 91}, 1.0}},   {"bodyencoder", {{128, 256}, {124, 116, 104}, 0.0174}},
    };
    const lmtest::ModelDir directory;
    const std::vector<cv::Mat> three = {lmtest::colourFrame(200, 40, 10, {90, 120}),
                                        lmtest::colourFrame(10, 220, 90, {60, 60}),
                                        lmtest::colourFrame(128, 128, 255, {140, 100})};
    // The crowd holds MAX_BATCH_IMAGES + 3 images, so it cannot fit in one pass. Each image is
    // built from arguments that vary with i.
    const std::vector<cv::Mat> crowd = [] {
        std::vector<cv::Mat> images;
        for (int i = 0; i < lm::MAX_BATCH_IMAGES + 3; ++i)
            images.push_back(lmtest::colourFrame(20 * i, 255 - 15 * i, 40 + 9 * i, {50 + 7 * i, 60 + 5 * i}));
        return images;
    }();
    for (const auto& m : models)
        for (const std::vector<cv::Mat>* images : {&three, &crowd}) {
            SCOPED_TRACE(std::string(m.base) + ", " + std::to_string(images->size()) + " images");
            lm::StageModel model;
            model.load(directory.settings(), m.base);
            expectEachImageItsOwnPass(model, *images, m.input);
            // The network keeps the shapes of its last pass, the crowd's last included.
            model.forwardEach(*images, m.input, {});
            // forward() with no new input reruns the last pass, so its first dimension is the
            // batch of the crowd's final pass.
            EXPECT_LE(model.net().forward().size[0], lm::MAX_BATCH_IMAGES);
        }
}

// A network stays shaped for its last batch while fewer images come, the spare places filled
// with copies, until CALLS_BEFORE_SHRINKING calls in a row have left room; a crowd takes
// passes of equal size. Each image still gets the outputs of a pass of its own.
TEST(StageModelBatch, FewerImagesKeepTheNetworksBatchForAFewCalls) {
    const lmtest::ModelDir directory;
    const lm::BlobInput input{{128, 256}, {124, 116, 104}, 0.0174};
    std::vector<cv::Mat> images;
    // 2 * MAX_BATCH_IMAGES - 1 images is enough for the largest call below. Each call takes a
    // prefix of them.
    for (int i = 0; i < 2 * lm::MAX_BATCH_IMAGES - 1; ++i)
        images.push_back(lmtest::colourFrame(30 * i, 250 - 20 * i, 60 + 11 * i, {40 + 9 * i, 90 - 4 * i}));
    lm::StageModel model, alone;
    model.load(directory.settings(), "bodyencoder");
    alone.load(directory.settings(), "bodyencoder");

    struct Call {
        int images;
        int batch;  // the network's batch after the call
    };
    // The first call shapes the network for a batch of 4.
    std::vector<Call> calls = {{4, 4}};
    // Calls alternate 3 and 2 images, odd i taking 3, and each leaves the batch at 4.
    for (int i = 1; i < lm::CALLS_BEFORE_SHRINKING; ++i) calls.push_back({i % 2 ? 3 : 2, 4});
    calls.push_back({3, 3});  // the last of CALLS_BEFORE_SHRINKING calls in a row with room to spare
    calls.push_back({5, 3});  // two passes of three, the second filled up
    calls.push_back({7, 4});  // two of four
    calls.push_back({4, 4});
    for (std::size_t c = 0; c < calls.size(); ++c) {
        SCOPED_TRACE("call " + std::to_string(c) + ", " + std::to_string(calls[c].images) + " images");
        const std::vector<cv::Mat> given(images.begin(), images.begin() + calls[c].images);
        const lm::OutputsPerImage outputs = model.forwardEach(given, input, {});
        ASSERT_EQ(outputs.size(), given.size());
        // Rerunning the last pass reads back the batch size the network was left with after this
        // call.
        EXPECT_EQ(model.net().forward().size[0], calls[c].batch);
        for (std::size_t i = 0; i < given.size(); ++i) {
            // alone is a separate network that only ever sees single images. Its shape changes
            // therefore never touch model, and each of its outputs is a true one-image pass.
            const cv::Mat own = alone.forwardEach({given[i]}, input, {})[0][0];
            EXPECT_LE(cv::norm(outputs[i][0].reshape(1, 1), own.reshape(1, 1), cv::NORM_INF), 1e-5) << "image " << i;
        }
    }
}

}  // namespace
