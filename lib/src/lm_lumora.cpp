#include "lumora/lm_lumora.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>
#include <tbb/parallel_invoke.h>
#include <opencv2/core/ocl.hpp>
#include <opencv2/core/utility.hpp>

#include "analysis_threads.h"
#include "clock.h"
#include "lm_lumora_internal.h"
#include "product.h"
#include "util/custom_layers.h"

namespace lm {

namespace scoped_timer {
std::array<std::int64_t, 16> time_points{};
std::array<std::int64_t, 16> time_deltas{};
}  // namespace scoped_timer

namespace {

constexpr const char* LOGGER_NAME = "LumoraLog";

constexpr float BODY_SIMILARITY_SCALE = BodyTracker::SIMILARITY_SCALE;
// Faces are tracked by their boxes alone.
constexpr float FACE_SIMILARITY_SCALE = 0.0f;

// Slots of the diagnostic timing arrays.
enum TimerSlot : std::size_t {
    FACE_DETECTION = 0,
    AGE_GENDER = 1,
    HEADPOSE = 2,
    SMILE = 3,
    FACE_MASK = 4,
    EMOTIONS = 5,
    FACE_TRACKING = 6,  // the second look and the tracking after it
    FACE_ANALYSIS = 7,
    BODY_DETECTION = 7,  // shares the slot with the whole face analysis
    BODY_ENCODING = 8,
    BODY_TRACKING = 9,
    BODY_ANALYSIS = 10,
};

// The networks take BGR pictures of 8-bit values (float values work alike). Any other frame
// would fail deep inside a network, with OpenCV's words about a layer's shapes and its log
// lines besides, or give nothing: it is refused before any stage or tracker sees it.
void requireAnalysableFrame(const cv::Mat& frame) {
    if (frame.empty()) throw std::invalid_argument("An empty frame cannot be analysed");
    if (frame.dims != 2) {
        throw std::invalid_argument(
            fmt::format("A frame of {} dimensions cannot be analysed: frames are pictures", frame.dims));
    }
    if (frame.channels() != 3 || (frame.depth() != CV_8U && frame.depth() != CV_32F)) {
        throw std::invalid_argument(fmt::format(
            "A frame of type {} cannot be analysed: frames are BGR, 8 bits a channel", cv::typeToString(frame.type())));
    }
}

// The error for a value a setting does not take, worded as the program's settings word it.
std::runtime_error invalidSetting(const char* name, std::int64_t value) {
    return std::runtime_error(fmt::format("Invalid setting: {} =  {} ", name, value));
}

// A value outside its enumeration (one cast from a number) has no word in a settings file
// and no meaning to the stages: each would read it its own way, the detector as the long
// range, the trackers as the quantized networks, and a target as the OpenCL one.
template <typename Enum>
void requireEnumerator(const char* name, Enum value) {
    if (toText(value).empty()) throw invalidSetting(name, static_cast<std::int64_t>(value));
}

// Refuses settings before any component sees them. The log level is not refused: it is
// capped (applyLogLevel).
void refuseInvalid(const Settings& settings) {
    if (settings.neuralNetworksPath.empty()) throw std::runtime_error("Empty networks path.");
    // The thread pool fails hard, not with an error, on a count far beyond the machine.
    if (settings.numThreads > Settings::MAX_NUM_THREADS) throw invalidSetting("numThreads", settings.numThreads);
    requireEnumerator("dnnTarget", settings.dnnTarget);
    requireEnumerator("networkType", settings.networkType);
    requireEnumerator("detectionRange", settings.detectionRange);
    requireEnumerator("faceTrackFps", settings.faceTrackFps);
    requireEnumerator("bodyTrackFps", settings.bodyTrackFps);
}

// Writes the start (system clock) and the duration of the enclosing scope into its slot.
// Each concurrent face task owns its slot; the face and body analyses, which may run at the
// same time, share slot 7, so every write is atomic (the arrays keep their exported type).
class ScopedTimer {
public:
    explicit ScopedTimer(TimerSlot slot) : mSlot(slot), mStart(std::chrono::steady_clock::now()) {
        store(scoped_timer::time_points[mSlot],
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count());
    }
    ~ScopedTimer() {
        store(scoped_timer::time_deltas[mSlot],
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - mStart).count());
    }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    static void store(std::int64_t& entry, std::int64_t value) { __atomic_store_n(&entry, value, __ATOMIC_RELAXED); }

    std::size_t mSlot;
    std::chrono::steady_clock::time_point mStart;
};

template <typename... Args>
void logInfo(spdlog::format_string_t<Args...> format, Args&&... args) {
    if (auto logger = spdlog::get(LOGGER_NAME)) logger->info(format, std::forward<Args>(args)...);
}

// Lives from library load to unload: creates the library's logger, makes the custom network
// layer known to OpenCV before any network is read, and gives OpenCV's loops the analysis's
// thread pool.
class LibraryLifetime {
public:
    LibraryLifetime() {
        auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
        spdlog::initialize_logger(std::make_shared<spdlog::logger>(LOGGER_NAME, std::move(sink)));
        registerCustomLayers();
        analysis_threads::install();
    }
    ~LibraryLifetime() {
        analysis_threads::uninstall();
        spdlog::drop(LOGGER_NAME);
    }
    LibraryLifetime(const LibraryLifetime&) = delete;
    LibraryLifetime& operator=(const LibraryLifetime&) = delete;
};

const LibraryLifetime LIBRARY_LIFETIME;

// A frame with a time of its own shows at that time, whenever it was analysed.
template <typename Record>
void stampFrameTime(std::vector<Record>& records, const Lumora::FrameTime& frameTime) {
    if (!frameTime) return;
    for (Record& record : records) record.detectionTime = *frameTime;
}

// The records of the candidates that the detector alone passes.
Lumora::LumoraImpl::Speculation likelyFaces(const FaceProposals& proposals) {
    Lumora::LumoraImpl::Speculation likely;
    likely.recordOf.resize(proposals.candidates.size());
    for (std::size_t k = 0; k < proposals.candidates.size(); ++k) {
        if (!proposals.passesAlone(k)) continue;
        likely.recordOf[k] = likely.records.size();
        likely.records.push_back(proposals.candidates[k]);
    }
    return likely;
}

// One estimator over the faces of the frame. Every estimator writes only its own fields of
// the records and serialises its network use itself, so the tasks can share the records.
template <typename Stage>
auto estimateTask(Stage& stage, TimerSlot slot, const cv::Mat& frame, std::vector<Person>& persons) {
    return [stagePtr = &stage, framePtr = &frame, personsPtr = &persons, slot] {
        ScopedTimer timer(slot);
        stagePtr->estimate(*framePtr, *personsPtr);
    };
}

}  // namespace

Lumora::LumoraImpl::LumoraImpl(const Settings& settings) {
    setSettings(settings);
    logInfo("Constructed Lumora version {}", getVersion());
}

Lumora::LumoraImpl::~LumoraImpl() { logInfo("Destructing Lumora version {}", getVersion()); }

void Lumora::LumoraImpl::setSettings(const Settings& settings) {
    refuseInvalid(settings);
    // Nothing to go back to while the facade is being built.
    if (mPassedSettings.neuralNetworksPath.empty()) {
        apply(settings);
        return;
    }
    const Settings previous = mPassedSettings;
    try {
        apply(settings);
    } catch (...) {
        // A model that cannot be loaded is found only once the stages before it have taken
        // the new settings: left so, the stages would disagree and getSettings would report
        // settings that are not in force.
        restore(previous);
        throw;
    }
}

void Lumora::LumoraImpl::restore(const Settings& previous) {
    try {
        apply(previous);
    } catch (const std::exception& error) {
        if (auto logger = spdlog::get(LOGGER_NAME))
            logger->error("The settings in force before the refused ones could not be restored: {}", error.what());
    }
}

void Lumora::LumoraImpl::apply(const Settings& settings) {
    mPassedSettings = settings;
    mSettings = settings;
    applyLogLevel();
    // Asking brings the OpenCL runtime up (tens of MB and a thread pool of its own), so a
    // CPU target, which needs no answer, does not ask.
    if (mSettings.gpuTargetEnabled() && !cv::ocl::haveOpenCL()) mSettings.dnnTarget = Settings::CPU;
    // Sizes the one arena that the face tasks and OpenCV's loops share (analysis_threads.h).
    cv::setNumThreads(settings.numThreads);
    cv::ocl::setUseOpenCL(mSettings.gpuTargetEnabled());

    // Every component sees the caller's record as passed, in a fixed order, on every call:
    // each decides itself whether anything concerns it.
    ISettingsObserver* const observers[] = {&mFaceDetector, &mAgeGender,  &mHeadpose,     &mSmile,
                                            &mFaceMask,     &mEmotions,   &mBodyDetector, &mBodyEncoder,
                                            &mBodyTracker,  &mFaceTracker};
    for (ISettingsObserver* observer : observers) observer->onSettingsUpdate(settings);
}

// Stores the log level, capped at CRITICAL; a negative level is kept but leaves the logger
// as it is.
void Lumora::LumoraImpl::applyLogLevel() {
    if (mSettings.logLevel > Settings::CRITICAL) mSettings.logLevel = Settings::CRITICAL;
    if (mSettings.logLevel < Settings::TRACE) return;
    if (auto logger = spdlog::get(LOGGER_NAME))
        logger->set_level(static_cast<spdlog::level::level_enum>(mSettings.logLevel));
}

Lumora::LumoraImpl::Schedule Lumora::LumoraImpl::schedule() const {
    if (mForcedSchedule) return *mForcedSchedule;
    return mSettings.dnnTarget == Settings::GPU ? Schedule::SEQUENTIAL : Schedule::PARALLEL;
}

// The estimators start on the candidates that the detector alone passes while the second
// look, with the tracking after it, decides which candidates are faces: it seldom drops one
// of those, and its pass no longer holds the estimators up. A face that only the second look
// raises over the threshold is estimated after it.
std::vector<Person> Lumora::LumoraImpl::analyzeFaces(const cv::Mat& frame, bool singleImage,
                                                     const FrameTime& frameTime) {
    requireAnalysableFrame(frame);
    ScopedTimer whole(FACE_ANALYSIS);
    FaceProposals proposals;
    {
        ScopedTimer timer(FACE_DETECTION);
        proposals = mFaceDetector.propose(frame);
        stampFrameTime(proposals.candidates, frameTime);
    }

    Speculation likely = likelyFaces(proposals);
    std::vector<std::size_t> faces;
    std::vector<Person> confirmed;
    estimateFaces(frame, likely.records, [&] {
        ScopedTimer timer(FACE_TRACKING);
        faces = mFaceDetector.confirm(frame, proposals);
        for (std::size_t k : faces) confirmed.push_back(proposals.candidates[k]);
        if (!singleImage) trackFaces(confirmed, frame, frameTime);
    });
    completeFaces(frame, faces, confirmed, likely);
    mPersons = std::move(confirmed);

    if (!singleImage) mFaceTracker.updatePersonData(mPersons, frameTime);
    return mPersons;
}

// Each confirmed face takes the estimators' fields from its speculative record (the second
// look and the tracker write only the confidence and the id); those without one are
// estimated now.
void Lumora::LumoraImpl::completeFaces(const cv::Mat& frame, const std::vector<std::size_t>& faces,
                                       std::vector<Person>& confirmed, Speculation& likely) {
    std::vector<Person> late;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        if (const auto at = likely.recordOf[faces[i]]) {
            Person& face = likely.records[*at];
            face.detectionConfidence = confirmed[i].detectionConfidence;
            face.id = confirmed[i].id;
            confirmed[i] = face;
        } else {
            late.push_back(confirmed[i]);
        }
    }
    if (late.empty()) return;
    estimateFaces(frame, late, [] {});
    auto next = late.begin();
    for (std::size_t i = 0; i < faces.size(); ++i)
        if (!likely.recordOf[faces[i]]) confirmed[i] = *next++;
}

void Lumora::LumoraImpl::estimateFaces(const cv::Mat& frame, std::vector<Person>& faces,
                                       const std::function<void()>& alongside) {
    const auto ageGenderTask = estimateTask(mAgeGender, AGE_GENDER, frame, faces);
    const auto headposeTask = estimateTask(mHeadpose, HEADPOSE, frame, faces);
    const auto smileTask = estimateTask(mSmile, SMILE, frame, faces);
    const auto faceMaskTask = estimateTask(mFaceMask, FACE_MASK, frame, faces);
    const auto emotionsTask = estimateTask(mEmotions, EMOTIONS, frame, faces);

    if (schedule() == Schedule::SEQUENTIAL) {
        ageGenderTask();
        headposeTask();
        smileTask();
        faceMaskTask();
        emotionsTask();
        alongside();
    } else {
        analysis_threads::run([&] {
            tbb::parallel_invoke(ageGenderTask, headposeTask, smileTask, faceMaskTask, emotionsTask, alongside);
        });
    }
}

// The tracking step: reads only boxes, confidences, times and durations, which no estimator
// writes, and writes back only the ids, which no estimator reads. An empty frame still runs,
// so that the tracker ages its tracks.
void Lumora::LumoraImpl::trackFaces(std::vector<Person>& faces, const cv::Mat& frame, const FrameTime& frameTime) {
    std::vector<Detection> detections;
    detections.reserve(faces.size());
    for (const Person& p : faces)
        detections.push_back({p.id, p.boundingBox, p.detectionConfidence, p.detectionTime, p.detectionDuration});
    ObjectTracker::Features none;
    mFaceTracker.update(detections, frame, none, FACE_SIMILARITY_SCALE, frameTime);
    for (std::size_t i = 0; i < detections.size(); ++i) faces[i].id = detections[i].id;
}

std::vector<Body> Lumora::LumoraImpl::analyzeBodies(const cv::Mat& frame, const FrameTime& frameTime) {
    requireAnalysableFrame(frame);
    ScopedTimer whole(BODY_ANALYSIS);
    std::vector<Detection> detections;
    {
        ScopedTimer timer(BODY_DETECTION);
        detections = mBodyDetector.detect(frame);
        stampFrameTime(detections, frameTime);
    }
    ObjectTracker::Features features;
    {
        ScopedTimer timer(BODY_ENCODING);
        features = mBodyEncoder.encodeBodies(frame, detections);
    }
    {
        ScopedTimer timer(BODY_TRACKING);
        mBodyTracker.update(detections, frame, features, BODY_SIMILARITY_SCALE, frameTime);
    }

    std::vector<Body> bodies;
    bodies.reserve(detections.size());
    for (const Detection& d : detections)
        bodies.push_back({d.id, d.boundingBox, d.detectionConfidence, d.detectionTime, d.detectionDuration});
    return bodies;
}

Lumora::Lumora(const Settings& settings) : mImpl(std::make_unique<LumoraImpl>(settings)) {}
Lumora::~Lumora() = default;
Lumora::Lumora(Lumora&& other) noexcept = default;
Lumora& Lumora::operator=(Lumora&& other) noexcept = default;

std::vector<Person> Lumora::analyze(const cv::Mat& frame, const FrameTime& frameTime) {
    return mImpl->analyzeFaces(frame, false, frameTime);
}
std::vector<Person> Lumora::analyzeSingleImage(const cv::Mat& frame) {
    return mImpl->analyzeFaces(frame, true, std::nullopt);
}
std::vector<Body> Lumora::analyzeBodies(const cv::Mat& frame, const FrameTime& frameTime) {
    return mImpl->analyzeBodies(frame, frameTime);
}
void Lumora::setSettings(const Settings& settings) { mImpl->setSettings(settings); }
Settings Lumora::getSettings() const { return mImpl->getSettings(); }
std::vector<cv::Rect> Lumora::getTrackedBoxes() { return mImpl->getTrackedBoxes(); }
std::uint32_t Lumora::getCountOfFaces() const { return mImpl->getCountOfFaces(); }
std::uint32_t Lumora::getCountOfBodies() const { return mImpl->getCountOfBodies(); }
void Lumora::resetTracker(bool resetCounter) { mImpl->resetTracker(resetCounter); }
void Lumora::resetBodyTracker(bool resetCounter) { mImpl->resetBodyTracker(resetCounter); }

std::string getVersion() { return product::version(); }

}  // namespace lm
