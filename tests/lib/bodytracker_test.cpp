#include <gtest/gtest.h>

#include "clock.h"
#include "lm_bodytracker.h"
#include "support/tracking.h"
#include "support/weights.h"

namespace {

using namespace std::chrono_literals;
using lm::Settings;
using lmtest::weightBits;
using Bits = std::vector<std::uint32_t>;

constexpr float BODY_SCALE = 35.616783f;

// Body rows: IoU, distance, size, appearance, threshold, hits. The NORMAL FPS_10 threshold
// is 0.6, not the 0.7 under which labelled walkers' own next detections fell (see
// tools/people-count/README.md).
const Bits NORMAL_30{0x3f601110, 0x3f800000, 0x3dcccccd, 0x3e7450f1, 0x3eeb11d5, 5};
const Bits NORMAL_10{0x3f45ff9c, 0x3f42ac29, 0x3f4d0a11, 0x3e67ac98, 0x3f19999a, 5};
const Bits NORMAL_5{0x3f57ee0d, 0x3edc8bcf, 0x3f1058a5, 0x3e16c136, 0x3efe1e61, 5};
const Bits QUANTIZED_30{0x3e32fb52, 0x3ddfa07e, 0x3e0ede59, 0x3f4428c3, 0x3e504cb9, 5};
const Bits QUANTIZED_10_5{0x3e9dc1c6, 0x3e120357, 0x3f095220, 0x3f748074, 0x3ea5ee1d, 5};

Settings withBodyFps(Settings::TrackerFps fps, Settings::NetworkType type = Settings::NORMAL) {
    Settings s;
    s.bodyTrackFps = fps;
    s.faceTrackFps = Settings::FPS_30;  // must not matter to the body tracker
    s.networkType = type;
    return s;
}

struct BodyTrackerTest : ::testing::Test {
    lm::clock::FakeClock clock;
};

TEST_F(BodyTrackerTest, WeightRowsFollowNetworkTypeAndClass) {
    lm::BodyTracker tracker;
    EXPECT_EQ(weightBits(tracker.getWeights()), NORMAL_10);
    struct Case {
        Settings::NetworkType type;
        Settings::TrackerFps fps;
        const Bits& row;
    };
    const Case cases[] = {
        {Settings::NORMAL, Settings::FPS_30, NORMAL_30},         {Settings::NORMAL, Settings::FPS_10, NORMAL_10},
        {Settings::NORMAL, Settings::FPS_5, NORMAL_5},           {Settings::QUANTIZED, Settings::FPS_30, QUANTIZED_30},
        {Settings::QUANTIZED, Settings::FPS_10, QUANTIZED_10_5}, {Settings::QUANTIZED, Settings::FPS_5, QUANTIZED_10_5},
        {Settings::NORMAL, Settings::DYNAMIC, NORMAL_10},
    };
    for (const Case& c : cases) {
        tracker.onSettingsUpdate(withBodyFps(c.fps, c.type));
        EXPECT_EQ(weightBits(tracker.getWeights()), c.row) << c.type << " " << c.fps;
        EXPECT_EQ(tracker.getFpsClass(), c.fps == Settings::DYNAMIC ? Settings::FPS_10 : c.fps);
    }
}

TEST_F(BodyTrackerTest, MeasuredClassSwitchesAndQuantizedSharesTheSlowRow) {
    lm::BodyTracker tracker;
    tracker.onSettingsUpdate(withBodyFps(Settings::DYNAMIC, Settings::QUANTIZED));
    struct Step {
        std::chrono::milliseconds interval;
        std::int32_t fpsClass;
        const Bits& row;
    };
    const Step steps[] = {
        {40ms, Settings::FPS_30, QUANTIZED_30},
        {200ms, Settings::FPS_5, QUANTIZED_10_5},
        {100ms, Settings::FPS_10, QUANTIZED_10_5},
        {20ms, Settings::FPS_30, QUANTIZED_30},
    };
    for (const Step& s : steps) {
        clock.advance(s.interval);
        lmtest::track(tracker, {cv::Rect(100, 100, 50, 120)});
        EXPECT_EQ(tracker.getFpsClass(), s.fpsClass) << s.interval.count();
        EXPECT_EQ(weightBits(tracker.getWeights()), s.row) << s.interval.count();
    }
}

TEST_F(BodyTrackerTest, AppearanceKeepsIdentitiesWhenTwoBodiesSwapPlaces) {
    lm::BodyTracker tracker;
    tracker.onSettingsUpdate(withBodyFps(Settings::FPS_5, Settings::QUANTIZED));
    // Two bodies close together, then their boxes trade places; with the quantized rows the
    // appearance weight dominates, so each identity follows its own vector.
    const cv::Rect left(200, 100, 60, 150);
    const cv::Rect right(240, 100, 60, 150);
    const auto step = [&](const cv::Rect& first, float firstLook, const cv::Rect& second, float secondLook) {
        auto detections = lmtest::detectionsAt({first, second});
        lm::ObjectTracker::Features features(
            std::vector<lm::AppearanceVector>{lmtest::appearance(firstLook), lmtest::appearance(secondLook)});
        tracker.update(detections, lmtest::vgaFrame(), features, BODY_SCALE);
        clock.advance(200ms);
        return std::vector<std::uint32_t>{detections[0].id, detections[1].id};
    };
    EXPECT_EQ(step(left, 0.0f, right, 1.0f), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(step(left, 0.0f, right, 1.0f), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(step(left, 1.0f, right, 0.0f), (std::vector<std::uint32_t>{2, 1}));
}

// A walker standing still is hidden for half a second and steps a box width aside
// meanwhile: the filter's prediction stays where the walker was last seen, so the box
// terms alone (no overlap, centres one width apart) refuse the walker's return under the
// FPS_10 threshold. The prediction's uncertainty has grown with the misses, and the box
// terms are measured against the nearest place the track may have reached: the walker
// keeps the id, and someone who looks different on the same spot still gets a new one.
TEST_F(BodyTrackerTest, AWalkerMissedForAFewFramesKeepsTheIdWhereTheStalePredictionWouldRefuseIt) {
    const cv::Rect standing(300, 200, 30, 80);
    const cv::Rect stepAside = standing + cv::Point(30, 0);
    const auto run = [&](float returningLook) {
        lm::BodyTracker tracker;
        tracker.onSettingsUpdate(withBodyFps(Settings::FPS_10));
        const auto step = [&](std::vector<cv::Rect> boxes, float look) {
            auto detections = lmtest::detectionsAt(boxes);
            lm::ObjectTracker::Features features(
                std::vector<lm::AppearanceVector>(boxes.size(), lmtest::appearance(look)));
            tracker.update(detections, lmtest::vgaFrame(), features, BODY_SCALE);
            clock.advance(100ms);
            return detections.empty() ? 0u : detections[0].id;
        };
        for (int f = 0; f < 20; ++f) EXPECT_EQ(step({standing}, 1.0f), 1u);
        for (int f = 0; f < 5; ++f) step({}, 1.0f);
        return step({stepAside}, returningLook);
    };
    EXPECT_EQ(run(1.0f), 1u) << "the walker's own return";
    EXPECT_EQ(run(0.0f), 2u) << "a different look on the same spot";

    // What the stale prediction alone scores for that return, with the walker's own look.
    const lm::ObjectTracker::Weights row = lm::BodyTracker::weightTable()[0][Settings::FPS_10 - Settings::FPS_30];
    EXPECT_LE(lm::ObjectTracker::pairUtility(row, standing, stepAside, 1.0f),
              static_cast<int>(static_cast<double>(row.matchThreshold) * 1000.0));
}

// A look of its own for each person: vectors of one person point the same way, those of two
// people are orthogonal.
lm::AppearanceVector lookOf(int person) {
    lm::AppearanceVector v{};
    for (std::size_t k = static_cast<std::size_t>(person); k < v.size(); k += 4) v[k] = 1.0f;
    return v;
}

// One update with a box of each person (`people[i]` is the one in `boxes[i]`), then the clock
// moves on by `interval`. Returns the detections with their ids.
std::vector<lm::Detection> trackPeople(lm::BodyTracker& tracker, const std::vector<cv::Rect>& boxes,
                                       const std::vector<int>& people, lm::clock::FakeClock& clock,
                                       std::chrono::milliseconds interval) {
    auto detections = lmtest::detectionsAt(boxes);
    std::vector<lm::AppearanceVector> looks;
    for (int p : people) looks.push_back(lookOf(p));
    lm::ObjectTracker::Features features(std::move(looks));
    tracker.update(detections, lmtest::vgaFrame(), features, BODY_SCALE);
    clock.advance(interval);
    return detections;
}

// A walker seen for 20 updates, missed for a few, then found again where the box terms
// refuse the return (no overlap, centres 1.8 or 3 widths apart, as when the detector's box
// jumps or the analysis skipped frames): the return opens a young track. Once that track has
// a second hit it takes back the walker's id when it looks like the walker, lies within
// reach and the walker's track saw nothing since; otherwise it stays a track of its own.
TEST_F(BodyTrackerTest, AYoungTrackTakesBackTheIdOfTheBrokenTrackItContinues) {
    const cv::Rect walker(200, 200, 40, 100);
    struct Case {
        const char* what;
        int returningPerson;
        int jumpWidths10;  // in tenths of a box width
        std::chrono::milliseconds interval;
        int misses;
        bool otherSeenMeanwhile;
        std::uint32_t idAfterSecondHit;
    };
    const Case cases[] = {
        {"the walker, after a box jump", 0, 18, 100ms, 1, false, 1},
        {"someone else on that spot", 1, 18, 100ms, 1, false, 2},
        {"the walker, out of reach", 0, 30, 100ms, 1, false, 2},
        {"the walker, as far after skipped frames", 0, 30, 400ms, 3, false, 1},
        // A walker passing behind the sign post for a second walks on about two widths a second.
        {"the walker, on the post's other side after 1.2 s", 0, 30, 100ms, 11, false, 1},
        {"the walker's look, while the walker is still seen", 0, 18, 100ms, 0, true, 3},
    };
    for (const Case& c : cases) {
        lm::BodyTracker tracker;
        tracker.onSettingsUpdate(withBodyFps(Settings::FPS_10));
        const auto step = [&](const std::vector<cv::Rect>& boxes, const std::vector<int>& people) {
            return trackPeople(tracker, boxes, people, clock, c.interval);
        };
        for (int f = 0; f < 20; ++f) step({walker}, {0});
        const cv::Rect back = walker + cv::Point(walker.width * c.jumpWidths10 / 10, 0);
        if (c.otherSeenMeanwhile) {
            // The walker stays in view (id 1); a passer-by far off takes id 2, the
            // look-alike beside the walker id 3.
            step({walker, cv::Rect(500, 50, 40, 100)}, {0, 2});
            const auto first = step({walker, back}, {0, c.returningPerson});
            EXPECT_EQ(first[1].id, 3u) << c.what;
            EXPECT_EQ(step({walker, back}, {0, c.returningPerson})[1].id, c.idAfterSecondHit) << c.what;
            continue;
        }
        for (int m = 0; m < c.misses; ++m) step({}, {});
        const auto first = step({back}, {c.returningPerson});
        EXPECT_EQ(first[0].id, 2u) << c.what << ": the box terms refuse the return";
        const auto second = step({back}, {c.returningPerson});
        EXPECT_EQ(second[0].id, c.idAfterSecondHit) << c.what;
        if (c.idAfterSecondHit == 1u) {
            // The walker's duration goes on from the 19 intervals before the break.
            EXPECT_GE(second[0].detectionDuration, 19 * c.interval) << c.what;
            EXPECT_EQ(step({back}, {c.returningPerson})[0].id, 1u) << c.what << ": and keeps it";
            EXPECT_EQ(tracker.getTrackedObjects().size(), 1u) << c.what;
        }
    }
}

// Two walkers cross, the one coming from the right in front, looking alike to the encoder.
// The detector loses both for two frames, then gives for five frames one box over both that
// follows the walker in front, then the two boxes again. The box goes to the track of the
// walker behind; a track that learnt the front walker's motion from it would head off with
// that walker when they part, and both would lose their ids. Steps in pixels a frame, at 10
// frames a second.
TEST_F(BodyTrackerTest, TwoWalkersInOneBoxPartWithTheirOwnIds) {
    struct Crossing {
        int leftStep;
        int rightStep;
    };
    for (const Crossing c : {Crossing{4, 5}, Crossing{6, 3}}) {
        lm::BodyTracker tracker;
        tracker.onSettingsUpdate(withBodyFps(Settings::FPS_10));
        const auto fromLeft = [&](int frame) { return cv::Rect(200 + c.leftStep * frame, 200, 27, 75); };
        const auto fromRight = [&](int frame) { return cv::Rect(340 - c.rightStep * frame, 198, 27, 75); };
        const auto overBoth = [&](int frame) {  // the front walker's box, widened towards the other
            const cv::Rect front = fromRight(frame);
            return cv::Rect(front.x - 12, front.y, front.width + 15, front.height + 3);
        };
        const auto step = [&](const std::vector<cv::Rect>& boxes) {
            auto detections = lmtest::detectionsAt(boxes);
            lm::ObjectTracker::Features features(std::vector<lm::AppearanceVector>(boxes.size(), lookOf(0)));
            tracker.update(detections, lmtest::vgaFrame(), features, BODY_SCALE);
            clock.advance(100ms);
            Bits ids;
            for (const lm::Detection& d : detections) ids.push_back(d.id);
            return ids;
        };
        int frame = 0;
        for (; frame < 12; ++frame) ASSERT_EQ(step({fromLeft(frame), fromRight(frame)}), (Bits{1, 2}));
        for (; frame < 14; ++frame) step({});
        for (; frame < 19; ++frame) step({overBoth(frame)});
        for (; frame < 25; ++frame)
            EXPECT_EQ(step({fromLeft(frame), fromRight(frame)}), (Bits{1, 2}))
                << "steps " << c.leftStep << ", " << c.rightStep << ", frame " << frame;
    }
}

// Two walkers side by side (tracks 1 and 2, each with a look of its own), then a box between
// them that looks like walker 2, as a box over both looks like the walker in front. Track 1
// takes it. When track 2, seen the update before, misses it and would have taken it too, the
// box may be walker 2's: track 1 follows it but keeps its look out of its history. Where
// track 2 had already missed, is seen itself, or could not have taken the box, the box is
// track 1's own and its look is stored.
TEST_F(BodyTrackerTest, ABoxThatATrackJustMissedWouldTakeTooTeachesMotionButNotLook) {
    const cv::Rect left(200, 200, 30, 80);
    const cv::Rect right(235, 200, 30, 80);
    const cv::Rect between(211, 200, 30, 80);
    const cv::Rect farRight(420, 200, 30, 80);
    struct Case {
        const char* what;
        cv::Rect secondWalker;
        bool secondMissedBefore;  // the update before the box between
        bool secondSeenWithIt;    // the second walker's own box beside the box between
        bool lookStored;
    };
    const Case cases[] = {
        {"track 2 missed only now and would take the box", right, false, false, false},
        {"track 2 had already missed the update before", right, true, false, true},
        {"track 2 takes its own box", right, false, true, true},
        {"track 2 too far to take the box", farRight, false, false, true},
    };
    for (const Case& c : cases) {
        lm::BodyTracker tracker;
        tracker.onSettingsUpdate(withBodyFps(Settings::FPS_10));
        const auto step = [&](const std::vector<cv::Rect>& boxes, const std::vector<int>& people) {
            return trackPeople(tracker, boxes, people, clock, 100ms);
        };
        const auto firstTrack = [&] { return tracker.getTrackedObjects().front(); };
        for (int f = 0; f < 10; ++f) ASSERT_EQ(step({left, c.secondWalker}, {0, 1}).size(), 2u) << c.what;
        if (c.secondMissedBefore) step({left}, {0});
        const std::uint64_t storedBefore = firstTrack().featureHistory.count();

        const auto taken = c.secondSeenWithIt ? step({between, c.secondWalker}, {1, 1}) : step({between}, {1});
        ASSERT_EQ(taken[0].id, 1u) << c.what;
        EXPECT_EQ(firstTrack().featureHistory.count() > storedBefore, c.lookStored) << c.what;
        EXPECT_EQ(firstTrack().lastSeen.box, between) << c.what;
    }
}

}  // namespace
