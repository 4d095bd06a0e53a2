#include "tracker.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

#include "hungarian.h"
#include "lm_statistics.h"

namespace lm {

namespace {

constexpr const char* LOGGER_NAME = "LumoraLog";
constexpr float UTILITY_SCALE = 1000.0f;
// How far from its prediction a track may be, in standard deviations of the predicted centre.
constexpr float REACH_SIGMAS = 2.0f;
// The appearance similarity from which a detection may be credited with that reach. Without
// it a track whose walker is hidden takes whoever walks into its widened reach. On the
// labelled walkers of vtest.avi (frames 0-399) nine in ten of a walker's own next
// detections score at least 0.53 and nine in ten of the other walkers close by at most 0.43
// (lumora-continuation-scores).
constexpr float REACH_MIN_SIMILARITY = 0.5f;

// A walker's track breaks where the detector loses the walker behind something or its box
// jumps; the reappearing detection opens a young track. Once the young track has this many
// hits it may take back the id of an older track that has missed every frame since the
// young one was born...
constexpr std::uint32_t REJOIN_MIN_HITS = 2;
// ...when it lies within reach of that track's prediction (at least this many mean box
// widths, or this many standard deviations of the prediction's centre), or its first box
// lies within reach of that track's last one (one mean box width and as far again as a
// walker gets in the time between, at most this many widths a second; where frames are
// skipped a walker gets further between two analysed frames than any prediction follows;
// walkers of vtest.avi cover about two widths a second, and of 0.5, 1, 1.5 and 2, 2 came
// nearest the hand count of the labelled frames 0-399 at every analysis time,
// lumora-track-breaks)...
constexpr float REJOIN_MIN_REACH_WIDTHS = 2.0f;
constexpr float REJOIN_REACH_SIGMAS = 3.0f;
constexpr float REJOIN_BREAK_REACH_WIDTHS = 1.0f;
constexpr float REJOIN_WALKER_WIDTHS_PER_SECOND = 2.0f;
// ...and the two tracks' mean appearance vectors point the same way. On the labelled walkers
// of vtest.avi a walker's two pieces have a cosine of 0.33 to 0.76 and the pieces of two
// walkers at most 0.18 (lumora-track-breaks).
constexpr float REJOIN_MIN_COSINE = 0.3f;

// The sum of a track's stored appearance vectors: the direction of their mean. Averaged
// over frames, a walker's vectors lose much of what pose and light add to each one.
AppearanceVector vectorSum(const ObjectTracker::FeatureHistory& history) {
    AppearanceVector sum{};
    history.forEachOldestFirst([&](const AppearanceVector& v) {
        for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += v[k];
    });
    return sum;
}

// The cosine of the angle between two vectors; 0 when either has no length.
float cosine(const AppearanceVector& a, const AppearanceVector& b) {
    double dot = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        dot += static_cast<double>(a[k]) * b[k];
        aa += static_cast<double>(a[k]) * a[k];
        bb += static_cast<double>(b[k]) * b[k];
    }
    return aa > 0.0 && bb > 0.0 ? static_cast<float>(dot / std::sqrt(aa * bb)) : 0.0f;
}

// Where two walkers cross, the detector often gives one box over both for a few frames. A
// track that takes such a box and learns from it heads off with the walker in front when
// the two part, and the other walker's track is left behind: the two swap or lose their ids.
// A matched detection is taken to cover a second walker when it is this much larger than the
// matched track's prediction...
constexpr float COVERING_MIN_GROWTH = 1.4f;
// ...and overlaps, at least this much, the prediction of a track that missed the frame and
// was seen within the last second. The track keeps covering that walker for as long as the
// hidden track misses, within that second. On the labelled walkers of vtest.avi (frames
// 0-399, every frame and one in 1.1 to 4) growths of 1.15 to 1.5 were tried; 1.4 was the one
// never worse than none (lumora-track-breaks).
constexpr float COVERING_MIN_OVERLAP = 0.3f;
constexpr std::chrono::milliseconds COVERING_MAX_HIDDEN{1000};
// Where two walkers meet, the detector's box over both often goes to one track while the
// other track misses. Its appearance vector mixes the two walkers, mostly the one in front;
// kept in the track's history it lets that track claim the other walker's look when the two
// part (walkers 3 and 16 of vtest.avi swapped their ids so). A box that a track seen at the
// previous update, and missed in this one, would also have taken is therefore followed but
// not remembered: the Kalman filter learns its motion, the history keeps the track's own
// look. Limited to a track missed this frame only: a walker who stays behind another, or
// who is hidden for several frames while the other walks on, would otherwise keep that
// other walker's track from learning its look at all (lumora-track-breaks).

float boxOverlap(const cv::Rect& a, const cv::Rect& b) {
    const int inter = (a & b).area();
    const int all = a.area() + b.area() - inter;
    return all > 0 ? static_cast<float>(inter) / static_cast<float>(all) : 0.0f;
}

// Misses a track survives, by how established it is.
std::uint32_t missLimit(std::uint32_t hits) {
    const auto h = static_cast<std::int32_t>(hits);
    if (h <= 1) return 5;
    if (h <= 4) return 15;
    return 30;
}

cv::Point2f boxCentre(const cv::Rect& box) { return (cv::Point2f(box.tl()) + cv::Point2f(box.br())) * 0.5f; }

float centreDistance(const cv::Rect& a, const cv::Rect& b) {
    const cv::Point2f gap = boxCentre(a) - boxCentre(b);
    return std::sqrt(gap.dot(gap));
}

float meanWidth(const cv::Rect& a, const cv::Rect& b) { return static_cast<float>(a.width + b.width) * 0.5f; }

bool centreOutside(const cv::Rect& box, const cv::Size& frame) {
    const int cx = (2 * box.x + box.width) / 2;
    const int cy = (2 * box.y + box.height) / 2;
    return cx < 0 || cy < 0 || cx >= frame.width || cy >= frame.height;
}

// The pair's score as an int in 0..1000; a score that is not a finite number counts as 0.
int toUtility(float u) {
    const float scaled = u * UTILITY_SCALE;
    if (!std::isfinite(scaled) || scaled <= static_cast<float>(INT_MIN) || scaled >= static_cast<float>(INT_MAX))
        return 0;
    return static_cast<int>(scaled);
}

void warn(const std::string& message) {
    if (auto logger = spdlog::get(LOGGER_NAME)) logger->warn(message);
}

// A measured rate as int; a rate without one (infinite, NaN, out of range) gives INT_MIN.
int rateToInt(float rate) {
    const double r = rate;
    if (!(r > static_cast<double>(INT_MIN) - 1.0 && r < static_cast<double>(INT_MAX) + 1.0)) return INT_MIN;
    return static_cast<int>(r);
}

// The rate class of a measured rate: FPS_30 from 20, FPS_10 from 9 to 19, FPS_5 below.
std::int32_t classOfRate(int rate) {
    if (rate >= 20) return Settings::FPS_30;
    if (rate >= 9) return Settings::FPS_10;
    return Settings::FPS_5;  // also the INT_MIN of an interval of 0 ms
}

}  // namespace

ObjectTracker::ObjectTracker(const WeightTable& weights, Settings::TrackerFps Settings::*rateSetting)
    : mWeightTable(weights), mRateSetting(rateSetting) {
    tuneWeights();
    mFps();
}

void ObjectTracker::onSettingsUpdate(const Settings& settings) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNetworkType = settings.networkType;
    const Settings::TrackerFps fixed = settings.*mRateSetting;
    mFpsFixed = fixed != Settings::DYNAMIC;
    mFpsClass = mFpsFixed ? fixed : Settings::FPS_10;
    tuneWeights();
}

void ObjectTracker::checkFPS(int rate) {
    if (mFpsFixed) return;
    const std::int32_t measured = classOfRate(rate);
    if (measured == mFpsClass) return;
    mFpsClass = measured;
    tuneWeights();
}

void ObjectTracker::tuneWeights() {
    if (mFpsClass < Settings::FPS_30 || mFpsClass > Settings::FPS_5) return;
    const int table = mNetworkType == Settings::NORMAL ? 0 : 1;
    applyWeights(mWeightTable[table][mFpsClass - Settings::FPS_30]);
}

void ObjectTracker::update(std::vector<Detection>& detections, const cv::Mat& frame, Features& features,
                           float similarityScale, const std::optional<TimePoint>& frameTime) {
    if (features && features->size() != detections.size())
        throw std::invalid_argument("Appearance vectors do not match the detections: " +
                                    std::to_string(features->size()) + " for " + std::to_string(detections.size()));

    std::lock_guard<std::mutex> lock(mMutex);
    mUpdates += 1;
    const UpdateInterval::Step step = mInterval.next(frameTime);
    mElapsedTime = step.elapsed;
    mClock += mElapsedTime;
    const float steadyRate = mFps();  // kept current on both clocks, for a change back
    const bool tracksEnded = frameTime && mElapsedTime > FINALIZATION_DELAY;
    if (tracksEnded) endEveryTrack();
    if (!frameTime)
        checkFPS(rateToInt(steadyRate));
    else if (step.measured && !tracksEnded)
        checkFPS(rateToInt(1000.0f / static_cast<float>(mElapsedTime.count())));

    const int frameArea = frame.cols * frame.rows;
    const cv::Size frameSize(frame.cols, frame.rows);

    if (mTrackedObjects.empty()) {
        for (std::size_t j = 0; j < detections.size(); ++j) openTrack(detections[j], frameArea, features, j);
        return;
    }

    for (TrackedObject& track : mTrackedObjects) {
        track.kalmanFilter.step(mElapsedTime);
        track.box = track.kalmanFilter.getPrediction();
    }

    if (detections.empty()) {
        for (TrackedObject& track : mTrackedObjects) missingObject(track);
    } else {
        assignDetections(detections, features, frameArea, similarityScale);
        if (features) rejoinBrokenTracks(detections);
    }
    deleteInvalidTrackers(frameSize);
}

int ObjectTracker::pairUtility(const Weights& w, const cv::Rect& a, const cv::Rect& b,
                               std::optional<float> appearance) {
    // A box without area overlaps nothing and has no size ratio: such a pair scores 0.
    if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return 0;

    const int areaA = a.width * a.height;
    const int areaB = b.width * b.height;
    const float iou = boxOverlap(a, b);

    const int acx = (a.x + (a.x + a.width)) / 2;
    const int acy = (a.y + (a.y + a.height)) / 2;
    const int bcx = (b.x + (b.x + b.width)) / 2;
    const int bcy = (b.y + (b.y + b.height)) / 2;
    const double dx = static_cast<double>(acx - bcx);
    const double dy = static_cast<double>(acy - bcy);
    const auto d = static_cast<float>(std::sqrt(dx * dx + dy * dy));
    // 1 at equal centres, one half when the centres are one mean width apart.
    const float distance = 1.0f / std::pow(2.0f, d / (static_cast<float>(a.width + b.width) * 0.5f));

    const float size = static_cast<float>(std::min(areaA, areaB)) / static_cast<float>(std::max(areaA, areaB));

    const float numerator = ((w.iou * iou + 0.0f) + w.distance * distance) + w.size * size;
    const float weights = (w.distance + w.iou) + w.size;
    if (!appearance) return toUtility(numerator / weights);
    return toUtility((numerator + w.appearance * *appearance) / (weights + w.appearance));
}

cv::Rect ObjectTracker::comparedBox(const cv::Rect& prediction, float spread, const cv::Rect& detection,
                                    std::optional<float> appearance) {
    if (!appearance || !(*appearance >= REACH_MIN_SIMILARITY) || !(spread > 0.0f)) return prediction;
    const cv::Point2f toDetection = boxCentre(detection) - boxCentre(prediction);
    const float gap = std::sqrt(toDetection.dot(toDetection));
    if (!(gap > 0.0f)) return prediction;
    const float share = std::min(1.0f, REACH_SIGMAS * spread / gap);
    return {prediction.x + static_cast<int>(std::lround(toDetection.x * share)),
            prediction.y + static_cast<int>(std::lround(toDetection.y * share)), prediction.width, prediction.height};
}

int ObjectTracker::utility(const TrackedObject& track, const cv::Rect& detection, const AppearanceVector* feature,
                           float similarityScale) const {
    const Weights row{mIouWeight, mDistanceWeight, mSizeWeight, mAppearanceWeight, mMatchThreshold, mMinHits};
    if (feature == nullptr) return pairUtility(row, track.box, detection, std::nullopt);
    float appearance = 0.0f;
    track.featureHistory.forEachOldestFirst([&](const AppearanceVector& stored) {
        const float s = Encoder::similarity(stored, *feature, similarityScale);
        if (s > appearance) appearance = s;  // a NaN never wins
    });
    // A missed track's prediction lags its walker and grows uncertain with every miss; the
    // box terms measure the detection against where the track may be by now, not only
    // against the prediction's centre.
    const cv::Rect compared = comparedBox(track.box, track.kalmanFilter.centreSpread(), detection, appearance);
    return pairUtility(row, compared, detection, appearance);
}

void ObjectTracker::assignDetections(std::vector<Detection>& detections, Features& features, int frameArea,
                                     float similarityScale) {
    const int nT = static_cast<int>(mTrackedObjects.size());
    const int nD = static_cast<int>(detections.size());

    std::vector<int> utilities(static_cast<std::size_t>(nT) * static_cast<std::size_t>(nD));
    std::vector<const int*> rows(static_cast<std::size_t>(nT));
    for (int i = 0; i < nT; ++i) {
        int* row = utilities.data() + static_cast<std::size_t>(i) * nD;
        rows[i] = row;
        for (int j = 0; j < nD; ++j)
            row[j] = utility(mTrackedObjects[i], detections[j].boundingBox, features ? &(*features)[j] : nullptr,
                             similarityScale);
    }

    hungarian_problem_t problem;
    const int n = hungarian_init(&problem, rows.data(), nT, nD, HUNGARIAN_MODE_MAXIMIZE_UTIL);
    if (n < 0 || hungarian_solve(&problem) != 0) {
        // Without an assignment nothing can be continued safely: every track misses this
        // frame and every detection opens a track, so each still gets an id.
        warn("Track assignment failed; treating every detection as new");
        for (TrackedObject& track : mTrackedObjects) missingObject(track);
        for (int j = 0; j < nD; ++j) openTrack(detections[j], frameArea, features, j);
        hungarian_free(&problem);
        return;
    }

    const int threshold = static_cast<int>(static_cast<double>(mMatchThreshold) * 1000.0);
    std::vector<std::pair<int, int>> matches;
    std::vector<int> missed;
    // Row order decides the order of new ids: first detections refused by a real track, in
    // track order, then those paired with padding rows. Tracks appended here sit at indexes
    // of padding rows or beyond and are never addressed by this walk.
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (problem.assignment[i][j] != HUNGARIAN_ASSIGNED) continue;
            if (j >= nD) {
                missingObject(mTrackedObjects[i]);
                missed.push_back(i);
            } else if (i >= nT) {
                openTrack(detections[j], frameArea, features, j);
            } else if (rows[i][j] > threshold) {
                matches.emplace_back(i, j);
            } else {
                missingObject(mTrackedObjects[i]);
                missed.push_back(i);
                openTrack(detections[j], frameArea, features, j);
            }
        }
    }
    hungarian_free(&problem);
    for (const auto& [i, j] : matches) {
        TrackedObject& track = mTrackedObjects[i];
        track.hiddenId = hiddenTrackUnder(track, detections[j].boundingBox, missed);
        Learning learning = Learning::ALL;
        if (track.hiddenId != 0)
            learning = Learning::NOTHING;
        else if (features && alsoWantedByJustMissed(j, missed, rows, threshold))
            learning = Learning::MOTION;
        continueTrack(track, detections[j], features, j, learning);
    }
}

bool ObjectTracker::alsoWantedByJustMissed(int detection, const std::vector<int>& missed,
                                           const std::vector<const int*>& utilities, int threshold) const {
    for (int k : missed) {
        const TrackedObject& other = mTrackedObjects[static_cast<std::size_t>(k)];
        if (other.confirmed && other.lastSeen.update + 1 == mUpdates && utilities[k][detection] > threshold)
            return true;
    }
    return false;
}

std::uint32_t ObjectTracker::hiddenTrackUnder(const TrackedObject& track, const cv::Rect& detection,
                                              const std::vector<int>& missed) const {
    const bool grown =
        static_cast<float>(detection.area()) >= COVERING_MIN_GROWTH * static_cast<float>(track.box.area());
    std::uint32_t best = 0;
    float bestOverlap = COVERING_MIN_OVERLAP;
    for (int k : missed) {
        const TrackedObject& hidden = mTrackedObjects[static_cast<std::size_t>(k)];
        if (!hidden.confirmed || mClock - hidden.lastSeen.time > COVERING_MAX_HIDDEN) continue;
        if (hidden.id == track.hiddenId) return hidden.id;
        const float overlap = boxOverlap(hidden.box, detection);
        if (grown && overlap >= bestOverlap) {
            bestOverlap = overlap;
            best = hidden.id;
        }
    }
    return best;
}

void ObjectTracker::openTrack(Detection& detection, int frameArea, Features& features, std::size_t index) {
    if (features)
        newObject(detection, frameArea, std::move((*features)[index]));
    else
        newObject(detection, frameArea);
}

void ObjectTracker::continueTrack(TrackedObject& track, Detection& detection, Features& features, std::size_t index,
                                  Learning learning) {
    if (learning != Learning::ALL) {
        // The box's vector, if any, is dropped with it.
        updateObject(track, detection, learning == Learning::MOTION);
    } else if (features) {
        updateObject(track, detection, std::move((*features)[index]));
    } else {
        updateObject(track, detection);
    }
}

void ObjectTracker::newObject(Detection& detection, int frameArea) {
    mNextId += 1;
    detection.id = mNextId;
    TrackedObject& track = mTrackedObjects.emplace_back();
    track.id = detection.id;
    track.box = detection.boundingBox;
    track.hits = 1;
    track.firstSeen = {mUpdates, mClock, detection.boundingBox};
    track.lastSeen = track.firstSeen;
    track.kalmanFilter.init(detection.boundingBox, frameArea);
}

void ObjectTracker::newObject(Detection& detection, int frameArea, AppearanceVector&& feature) {
    newObject(detection, frameArea);
    mTrackedObjects.back().featureHistory.push(feature);
}

void ObjectTracker::updateObject(TrackedObject& track, Detection& detection, bool correctMotion) {
    if (correctMotion) track.kalmanFilter.correct(detection.boundingBox);
    track.box = detection.boundingBox;
    track.trackedDuration += mElapsedTime;
    detection.id = track.id;
    detection.detectionDuration = track.trackedDuration;
    track.missedFrames = 0;
    track.lastSeen = {mUpdates, mClock, detection.boundingBox};
    track.hits += 1;
    if (static_cast<std::int32_t>(track.hits) >= mMinHits && !track.confirmed) {
        track.confirmed = true;
        mConfirmedCount += 1;
    }
}

void ObjectTracker::updateObject(TrackedObject& track, Detection& detection, AppearanceVector&& feature) {
    updateObject(track, detection);
    track.featureHistory.push(feature);
}

void ObjectTracker::rejoinBrokenTracks(std::vector<Detection>& detections) {
    for (std::size_t young = 0; young < mTrackedObjects.size();) {
        const int broken = brokenTrackOf(young);
        if (broken < 0) {
            ++young;
            continue;
        }
        rejoin(mTrackedObjects[static_cast<std::size_t>(broken)], mTrackedObjects[young], detections);
        mTrackedObjects.erase(mTrackedObjects.begin() + static_cast<std::ptrdiff_t>(young));
    }
}

bool ObjectTracker::withinReach(const TrackedObject& old, const TrackedObject& young) {
    const float predictionReach = std::max(REJOIN_MIN_REACH_WIDTHS * meanWidth(young.box, old.box),
                                           REJOIN_REACH_SIGMAS * old.kalmanFilter.centreSpread());
    if (centreDistance(young.box, old.box) <= predictionReach) return true;
    const float seconds = std::chrono::duration<float>(young.firstSeen.time - old.lastSeen.time).count();
    const float widths = meanWidth(young.firstSeen.box, old.lastSeen.box);
    return centreDistance(young.firstSeen.box, old.lastSeen.box) <=
           widths * (REJOIN_BREAK_REACH_WIDTHS + REJOIN_WALKER_WIDTHS_PER_SECOND * seconds);
}

int ObjectTracker::brokenTrackOf(std::size_t youngIndex) const {
    const TrackedObject& young = mTrackedObjects[youngIndex];
    // Only a track matched in this update, and still short enough that the records under
    // its own id are dropped by the aggregators as a false detection, not counted.
    if (young.lastSeen.update != mUpdates || young.hits < REJOIN_MIN_HITS ||
        young.trackedDuration >= MIN_TRACK_DURATION)
        return -1;
    const AppearanceVector youngLook = vectorSum(young.featureHistory);
    int best = -1;
    float bestCosine = REJOIN_MIN_COSINE;
    // Tracks are in creation order: every older one comes first.
    for (std::size_t i = 0; i < youngIndex; ++i) {
        const TrackedObject& old = mTrackedObjects[i];
        // A track seen since the young one was born is another walker.
        if (old.lastSeen.update >= young.firstSeen.update || old.featureHistory.count() == 0) continue;
        if (!withinReach(old, young)) continue;
        const float alike = cosine(youngLook, vectorSum(old.featureHistory));
        if (alike >= bestCosine) {
            bestCosine = alike;
            best = static_cast<int>(i);
        }
    }
    return best;
}

void ObjectTracker::rejoin(TrackedObject& broken, TrackedObject& young, std::vector<Detection>& detections) {
    broken.box = young.box;
    broken.kalmanFilter = young.kalmanFilter;
    broken.missedFrames = 0;
    broken.hits += young.hits;
    broken.trackedDuration += young.trackedDuration;
    broken.lastSeen = young.lastSeen;
    young.featureHistory.forEachOldestFirst([&](const AppearanceVector& v) { broken.featureHistory.push(v); });
    if (young.confirmed && broken.confirmed) {
        mConfirmedCount -= 1;
    } else if (!broken.confirmed && (young.confirmed || static_cast<std::int32_t>(broken.hits) >= mMinHits)) {
        broken.confirmed = true;
        if (!young.confirmed) mConfirmedCount += 1;
    }
    for (Detection& detection : detections) {
        if (detection.id != young.id) continue;
        detection.id = broken.id;
        detection.detectionDuration = broken.trackedDuration;
    }
}

void ObjectTracker::missingObject(TrackedObject& track) { track.missedFrames += 1; }

void ObjectTracker::endEveryTrack() { mTrackedObjects.clear(); }

void ObjectTracker::deleteInvalidTrackers(const cv::Size& frameSize) {
    const auto invalid = [&](const TrackedObject& track) {
        // A box without a positive width and height is where a prediction collapsed; it
        // can no longer be scored against anything.
        return centreOutside(track.box, frameSize) ||
               static_cast<std::int32_t>(track.missedFrames) > static_cast<std::int32_t>(missLimit(track.hits)) ||
               track.box.width <= 0 || track.box.height <= 0;
    };
    mTrackedObjects.erase(std::remove_if(mTrackedObjects.begin(), mTrackedObjects.end(), invalid),
                          mTrackedObjects.end());
}

void ObjectTracker::reset(bool restartIds) {
    std::lock_guard<std::mutex> lock(mMutex);
    mTrackedObjects.clear();
    if (restartIds) {
        mNextId = 0;
        mConfirmedCount = 0;
    }
}

std::uint32_t ObjectTracker::getObjectCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mConfirmedCount;
}

std::vector<cv::Rect> ObjectTracker::getTrackedBoxes() {
    std::vector<cv::Rect> boxes;
    boxes.reserve(mTrackedObjects.size());
    for (const TrackedObject& track : mTrackedObjects) boxes.push_back(track.box);
    return boxes;
}

ObjectTracker::Weights ObjectTracker::getWeights() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return {mIouWeight, mDistanceWeight, mSizeWeight, mAppearanceWeight, mMatchThreshold, mMinHits};
}

std::int32_t ObjectTracker::getFpsClass() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFpsClass;
}

void ObjectTracker::applyWeights(const Weights& row) {
    mIouWeight = row.iou;
    mDistanceWeight = row.distance;
    mSizeWeight = row.size;
    mAppearanceWeight = row.appearance;
    mMatchThreshold = row.matchThreshold;
    mMinHits = row.minHits;
}

std::vector<ObjectTracker::TrackedObject> ObjectTracker::getTrackedObjects() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTrackedObjects;
}

}  // namespace lm
