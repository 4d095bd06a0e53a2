#include "lumora/lm_sourcehandler.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>
#include <opencv2/videoio/registry.hpp>

#include "lm_sourcehandler_internal.h"
#include "lumora/lm_camera_backend.h"
#include "stream_open_thread.h"
#include "util/stream_address.h"

namespace lm::help {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Fallback pacing when the source reports no usable rate.
constexpr int FILE_DEFAULT_DELAY_MS = 33;
constexpr int LIVE_DEFAULT_DELAY_MS = 16;
// Rates outside these are taken for a broken header: below one frame a second a file would be
// read a frame a minute or a year apart (and its delay overflow), above 200 faster than any
// camera films.
constexpr double MIN_REPORTED_FPS = 1.0;
constexpr double MAX_REPORTED_FPS = 200.0;
// How long a lost stream's address has to answer before the stream is opened again.
constexpr std::chrono::seconds ADDRESS_WAIT{2};

void logError(const std::string& message) {
    if (auto logger = spdlog::get("LumoraLog")) logger->error(message);
}

// Reads one frame; a back end that throws counts as a failed read, so a broken source
// shows in the status instead of ending the process.
void readFrame(cv::VideoCapture& capture, cv::Mat& frame) {
    try {
        if (!capture.read(frame)) frame = cv::Mat();
    } catch (const std::exception& e) {
        logError(std::string("Video source read failed: ") + e.what());
        frame = cv::Mat();
    }
}

// A looping file's end: it starts over, and its first frame stands in for the failed read.
void rewindAndRead(cv::VideoCapture& capture, cv::Mat& frame) {
    try {
        capture.set(cv::CAP_PROP_POS_FRAMES, 0);
    } catch (const std::exception& e) {
        logError(std::string("Video file rewind failed: ") + e.what());
    }
    readFrame(capture, frame);
}

// Through every back end that opens a file by name, in OpenCV's order of trying them (that
// of CAP_ANY), but gPhoto2's: it takes the name for that of a camera, scans USB for one and
// never frees the list it finds, 75 to 160 KB for every file that no other back end opens (a
// missing or broken file, tried again at every start and every change of settings).
void openFile(cv::VideoCapture& capture, const std::string& path) {
    for (const cv::VideoCaptureAPIs api : cv::videoio_registry::getStreamBackends()) {
        if (api == cv::CAP_GPHOTO2) continue;
        if (capture.open(path, api)) return;
    }
}

// A stream whose address does not answer is not opened at all: now and then a failed open
// through the GStreamer back end leaves the pipeline's threads and sockets behind (and at
// length one never returns), and a stream that is away is asked for again and again, by
// every reconnect and by every start of its owner. The stream the capture held goes first.
// The open runs on the library's stream-opening thread; one that has not returned within
// `limit` is left there with a capture of its own, and the stream stays closed.
void openStream(cv::VideoCapture& capture, const std::string& url, std::chrono::milliseconds limit) {
    capture.release();
    if (!net::streamAddressAnswers(url, ADDRESS_WAIT)) return;
    auto opening = std::make_shared<cv::VideoCapture>();
    const bool returned =
        StreamOpenThread::forStreams().run([opening, url] { opening->open(url, cv::CAP_GSTREAMER); }, limit);
    if (!returned) {
        logError("Video stream could not be opened in time; an open that does not return is left to end by itself");
        return;
    }
    capture = *opening;  // shares the back end's capture, which the open's copy then lets go
}

// The back end of every camera handler that was given none of its own.
struct ProcessCamera {
    std::mutex mutex;
    CameraBackend backend = CameraBackend::v4l2();
};

ProcessCamera& processCamera() {
    static ProcessCamera camera;
    return camera;
}

CameraBackend currentCameraBackend() {
    auto& camera = processCamera();
    std::lock_guard<std::mutex> lock(camera.mutex);
    return camera.backend;
}

bool isUsableRate(double fps) { return fps >= MIN_REPORTED_FPS && fps <= MAX_REPORTED_FPS; }

// A request answered without a frame.
SourceHandler::FrameResult withoutFrame(SourceHandler::Status status, std::uint32_t frameNumber) {
    SourceHandler::FrameResult result;
    result.status = status;
    result.frameNumber = frameNumber;
    return result;
}

}  // namespace

CameraBackend CameraBackend::v4l2() {
    return {[](cv::VideoCapture& capture, int index) { return capture.open(index, cv::CAP_V4L2); },
            [](cv::VideoCapture& capture, int id, double value) { return capture.set(id, value); }};
}

CameraBackend setCameraBackend(CameraBackend backend) {
    if (!backend.open || !backend.set)
        throw std::invalid_argument("A camera back end needs both an open and a set function");
    auto& camera = processCamera();
    std::lock_guard<std::mutex> lock(camera.mutex);
    std::swap(camera.backend, backend);
    return backend;
}

// ---------------------------------------------------------------------------------------
// One run's capture

// Shared by the handler and its grabbing thread. The thread makes every call into the capture
// through `call`, holding none of the handler's locks; a stop that finds it inside one for
// STOP_WAIT leaves it behind, and the thread, once the back end returns, touches the handler
// no more: the capture goes with the last holder of this object.
class SourceHandler::SourceHandlerImpl::Grab {
public:
    cv::VideoCapture capture;
    // What the thread reads into; swapped with the handler's latest frame.
    cv::Mat frame;

    // Runs `use` on the capture; false when the thread was left behind meanwhile.
    bool call(const std::function<void(cv::VideoCapture&, cv::Mat&)>& use) {
        setCallStarted(SteadyClock::now());
        try {
            use(capture, frame);
        } catch (...) {
            setCallStarted(std::nullopt);
            throw;
        }
        setCallStarted(std::nullopt);
        std::lock_guard<std::mutex> lock(mMutex);
        return !mLeftBehind;
    }

    void finish() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFinished = true;
        }
        mCondition.notify_all();
    }

    // Waits for the thread to finish (true); false when it is left behind instead, having been
    // inside one call into the capture for STOP_WAIT.
    bool finishOrLeaveBehind() {
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mFinished) {
            if (!mCallStarted) {
                mCondition.wait(lock);
                continue;
            }
            const auto limit = *mCallStarted + STOP_WAIT;
            if (SteadyClock::now() >= limit) {
                mLeftBehind = true;
                return false;
            }
            mCondition.wait_until(lock, limit);
        }
        return true;
    }

private:
    void setCallStarted(std::optional<SteadyClock::time_point> started) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCallStarted = started;
        }
        mCondition.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mCondition;
    std::optional<SteadyClock::time_point> mCallStarted;
    bool mLeftBehind = false;
    bool mFinished = false;
};

// ---------------------------------------------------------------------------------------
// Implementation object

SourceHandler::SourceHandlerImpl::SourceHandlerImpl(int cameraIndex, const cv::Size& requestedSize)
    : mSourceKind(USB_CAMERA), mCameraIndex(cameraIndex), mRequestedSize(requestedSize) {}

SourceHandler::SourceHandlerImpl::SourceHandlerImpl(const std::string& path, bool loop, bool waitForConsumer)
    : mSourceKind(VIDEO_FILE), mFilePath(path), mLoop(loop), mWaitForConsumer(waitForConsumer) {}

SourceHandler::SourceHandlerImpl::SourceHandlerImpl(const std::string& url)
    : mSourceKind(VIDEO_STREAM), mStreamUrl(url) {}

SourceHandler::SourceHandlerImpl::~SourceHandlerImpl() { stop(); }

void SourceHandler::SourceHandlerImpl::start() {
    std::lock_guard<std::mutex> control(mControlMutex);
    startLocked();
}

void SourceHandler::SourceHandlerImpl::stop() {
    std::lock_guard<std::mutex> control(mControlMutex);
    stopLocked();
}

void SourceHandler::SourceHandlerImpl::startLocked() {
    if (mRunning) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFrameNumber = 0;
        mConsumed = false;
        mFrame = cv::Mat();
    }
    mGrab = std::make_shared<Grab>();
    openSource(mGrab->capture);
    if (!mGrab->capture.isOpened()) {
        mGrab.reset();
        throw std::runtime_error("Could not open source");
    }
    mRunning = true;
    mPaused = false;
    // A lambda, not a member pointer: the thread's state type would otherwise name this class
    // in type information that the shared library exports.
    mThread = std::thread([this, grab = mGrab] {
        threadLoop(*grab);
        grab->finish();
    });
}

void SourceHandler::SourceHandlerImpl::stopLocked() {
    if (!mRunning && !mThread.joinable()) return;
    changeAndWake([this] {
        mRunning = false;
        mPaused = false;
    });
    if (mThread.joinable()) {
        if (mGrab->finishOrLeaveBehind()) {
            mThread.join();
        } else {
            logError("Video source did not return from a read or an open; its reader is left to end by itself");
            mThread.detach();
        }
    }
    // The capture is released only once no grabbing thread can touch it: here, or by a thread
    // left behind once its call returns.
    mGrab.reset();
    mReadStarted = 0;
    std::lock_guard<std::mutex> lock(mPropertiesMutex);
    mSourceWidth = mSourceHeight = mSourceFps = 0.0;
}

void SourceHandler::SourceHandlerImpl::pause() {
    changeAndWake([this] { mPaused = true; });
}

void SourceHandler::SourceHandlerImpl::unpause() {
    changeAndWake([this] { mPaused = false; });
}

void SourceHandler::SourceHandlerImpl::changeAndWake(const std::function<void()>& change) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        change();
        ++mWakeups;
    }
    mCondition.notify_one();
}

void SourceHandler::SourceHandlerImpl::useUsbCamera(int cameraIndex, const cv::Size& requestedSize) {
    switchSource(USB_CAMERA, [&] {
        mCameraIndex = cameraIndex;
        mRequestedSize = requestedSize;
    });
}

void SourceHandler::SourceHandlerImpl::useVideoFile(const std::string& path, bool loop, bool waitForConsumer) {
    switchSource(VIDEO_FILE, [&] {
        mFilePath = path;
        mLoop = loop;
        mWaitForConsumer = waitForConsumer;
    });
}

void SourceHandler::SourceHandlerImpl::useVideoStream(const std::string& url) {
    switchSource(VIDEO_STREAM, [&] { mStreamUrl = url; });
}

// Every field of the previous source is cleared first, so none leaks into the new one.
void SourceHandler::SourceHandlerImpl::switchSource(std::int32_t kind, const std::function<void()>& describe) {
    std::lock_guard<std::mutex> control(mControlMutex);
    const bool wasRunning = mRunning;
    stopLocked();
    mSourceKind = kind;
    mCameraIndex = 0;
    mRequestedSize = cv::Size(0, 0);
    mFilePath.clear();
    mStreamUrl.clear();
    mLoop = mWaitForConsumer = false;
    describe();
    if (wasRunning) startLocked();
}

void SourceHandler::SourceHandlerImpl::openSource(cv::VideoCapture& capture) {
    capture.release();
    switch (mSourceKind.load()) {
        case VIDEO_FILE: openFile(capture, mFilePath); break;
        case VIDEO_STREAM: openStream(capture, mStreamUrl, mOpenLimit); break;
        case USB_CAMERA: openCamera(capture); break;
        default: throw std::invalid_argument("Unhandled source type.");
    }
    rememberSourceProperties(capture);
}

void SourceHandler::SourceHandlerImpl::openCamera(cv::VideoCapture& capture) {
    const CameraBackend camera = currentCameraBackend();
    camera.open(capture, mCameraIndex);
    // A size with a zero side is no request at all.
    if (mRequestedSize.width != 0 && mRequestedSize.height != 0) {
        camera.set(capture, cv::CAP_PROP_FRAME_WIDTH, mRequestedSize.width);
        camera.set(capture, cv::CAP_PROP_FRAME_HEIGHT, mRequestedSize.height);
    }
}

void SourceHandler::SourceHandlerImpl::rememberSourceProperties(cv::VideoCapture& capture) {
    const bool open = capture.isOpened();
    std::lock_guard<std::mutex> lock(mPropertiesMutex);
    mSourceWidth = open ? capture.get(cv::CAP_PROP_FRAME_WIDTH) : 0.0;
    mSourceHeight = open ? capture.get(cv::CAP_PROP_FRAME_HEIGHT) : 0.0;
    mSourceFps = open ? capture.get(cv::CAP_PROP_FPS) : 0.0;
}

cv::Size SourceHandler::SourceHandlerImpl::getSourceResolution() const {
    std::lock_guard<std::mutex> lock(mPropertiesMutex);
    return {static_cast<int>(mSourceWidth), static_cast<int>(mSourceHeight)};
}

int SourceHandler::SourceHandlerImpl::getSourceFrameDelay() const {
    double fps = 0.0;
    {
        std::lock_guard<std::mutex> lock(mPropertiesMutex);
        fps = mSourceFps;
    }
    if (isUsableRate(fps)) return static_cast<int>(1000.0 / fps);
    return mSourceKind == VIDEO_FILE ? FILE_DEFAULT_DELAY_MS : LIVE_DEFAULT_DELAY_MS;
}

std::int64_t SourceHandler::SourceHandlerImpl::getSourceFps() const { return 1000 / getSourceFrameDelay(); }

std::optional<std::chrono::milliseconds> SourceHandler::SourceHandlerImpl::videoTimeOf(
    std::uint32_t frameNumber) const {
    if (mSourceKind != VIDEO_FILE || frameNumber == 0) return std::nullopt;
    double fps = 0.0;
    {
        std::lock_guard<std::mutex> lock(mPropertiesMutex);
        fps = mSourceFps;
    }
    // A file that reports no usable rate is read at the default pace: its clock follows it.
    const double frameMs = isUsableRate(fps) ? 1000.0 / fps : getSourceFrameDelay();
    return std::chrono::milliseconds(std::llround((frameNumber - 1) * frameMs));
}

bool SourceHandler::SourceHandlerImpl::awaitRead(SteadyTime due, bool isFile, bool isStream) {
    std::unique_lock<std::mutex> lock(mMutex);
    // Pace: only a stop cuts this wait short.
    if (mCondition.wait_until(lock, due, [this] { return !mRunning.load(); })) return false;
    if (mPaused && !isStream) mCondition.wait(lock, [this] { return !mPaused || !mRunning; });
    // The first read of a run never waits for the consumer.
    if (isFile && mWaitForConsumer && !mConsumed && mFrameNumber != 0)
        mCondition.wait(lock, [this] { return mConsumed || !mRunning; });
    return true;
}

bool SourceHandler::SourceHandlerImpl::publish(Grab& grab) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The handler's last frame, already copied out, becomes the buffer of the next read.
    std::swap(mFrame, grab.frame);
    ++mFrameNumber;
    mConsumed = false;
    mReadStarted = 0;
    return mFrame.empty();
}

bool SourceHandler::SourceHandlerImpl::isStreamReadStalled() const {
    const SteadyTime::rep started = mReadStarted;
    if (mSourceKind != VIDEO_STREAM || started == 0) return false;
    return SteadyClock::now() - SteadyTime(SteadyTime::duration(started)) >= STALL_LIMIT;
}

bool SourceHandler::SourceHandlerImpl::reconnect(Grab& grab) {
    {
        std::unique_lock<std::mutex> lock(mMutex);
        const std::uint64_t seen = mWakeups;
        mCondition.wait_for(lock, RECONNECT_WAIT, [&] { return !mRunning || mWakeups != seen; });
        if (!mRunning) return true;
    }
    // The thread's own copies: a call it is left behind in must not read the handler.
    const std::string url = mStreamUrl;
    const std::chrono::milliseconds limit = mOpenLimit;
    const bool kept = grab.call([&url, limit](cv::VideoCapture& capture, cv::Mat&) {
        try {
            openStream(capture, url, limit);
        } catch (const std::exception& e) {
            logError(std::string("Video stream reconnect failed: ") + e.what());
        }
    });
    if (kept) rememberSourceProperties(grab.capture);
    return kept;
}

void SourceHandler::SourceHandlerImpl::threadLoop(Grab& grab) {
    const auto delay = std::chrono::milliseconds(getSourceFrameDelay());
    auto due = SteadyClock::now();
    const bool isFile = mSourceKind == VIDEO_FILE;
    const bool isStream = mSourceKind == VIDEO_STREAM;
    const bool loop = isFile && mLoop;
    while (mRunning) {
        if (!awaitRead(due, isFile, isStream)) return;
        mReadStarted = SteadyClock::now().time_since_epoch().count();
        if (!grab.call(readFrame)) return;
        due = SteadyClock::now() + delay;
        // Start over in the same pass; this read is neither counted nor tested.
        if (grab.frame.empty() && loop && mRunning && !grab.call(rewindAndRead)) return;
        const bool empty = publish(grab);
        if (empty && isStream && mRunning && !reconnect(grab)) return;
    }
}

SourceHandler::FrameResult SourceHandler::SourceHandlerImpl::getNextFrame() {
    if (isStreamReadStalled()) return withoutFrame(STREAM_LOST, mFrameNumber);
    // A frame already taken is answered without the mutex.
    if (mConsumed) return withoutFrame(NO_NEW_FRAME, mFrameNumber);
    std::unique_lock<std::mutex> lock(mMutex);
    const std::uint32_t number = mFrameNumber;
    if (mFrame.empty()) {
        if (number == 0) return withoutFrame(NO_FRAME_YET, number);
        switch (mSourceKind.load()) {
            case VIDEO_STREAM: return withoutFrame(STREAM_LOST, number);
            case VIDEO_FILE: return withoutFrame(VIDEO_ENDED, number);
            default: return withoutFrame(CAMERA_ERROR, number);
        }
    }
    cv::Mat copy = mFrame.clone();
    mConsumed = true;
    lock.unlock();
    mCondition.notify_one();  // a file reader waiting for its consumer goes on
    return {NEW_FRAME, number, std::move(copy), videoTimeOf(number)};
}

// ---------------------------------------------------------------------------------------
// Public handler: forwards everything to the implementation object.

SourceHandler::SourceHandler(int cameraIndex, const cv::Size& requestedSize)
    : mImpl(std::make_unique<SourceHandlerImpl>(cameraIndex, requestedSize)) {}
SourceHandler::SourceHandler(const std::string& path, bool loop, bool waitForConsumer)
    : mImpl(std::make_unique<SourceHandlerImpl>(path, loop, waitForConsumer)) {}
SourceHandler::SourceHandler(const std::string& url) : mImpl(std::make_unique<SourceHandlerImpl>(url)) {}
SourceHandler::~SourceHandler() = default;

void SourceHandler::start() { mImpl->start(); }
void SourceHandler::stop() { mImpl->stop(); }
void SourceHandler::pause() { mImpl->pause(); }
void SourceHandler::unpause() { mImpl->unpause(); }
void SourceHandler::useUsbCamera(int cameraIndex, const cv::Size& requestedSize) {
    mImpl->useUsbCamera(cameraIndex, requestedSize);
}
void SourceHandler::useVideoFile(const std::string& path, bool loop, bool waitForConsumer) {
    mImpl->useVideoFile(path, loop, waitForConsumer);
}
void SourceHandler::useVideoStream(const std::string& url) { mImpl->useVideoStream(url); }
bool SourceHandler::isUsbCamera() const { return mImpl->isUsbCamera(); }
bool SourceHandler::isVideoFile() const { return mImpl->isVideoFile(); }
bool SourceHandler::isVideoStream() const { return mImpl->isVideoStream(); }
SourceHandler::FrameResult SourceHandler::getNextFrame() { return mImpl->getNextFrame(); }
cv::Size SourceHandler::getSourceResolution() const { return mImpl->getSourceResolution(); }
std::int64_t SourceHandler::getSourceFps() const { return mImpl->getSourceFps(); }

}  // namespace lm::help
