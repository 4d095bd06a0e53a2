#include "hx_rtp_stream.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "hx_log.h"

namespace hx {

namespace {

// The GStreamer pipeline of the RTP stream: H.264 for low latency, to port 5000 of loopback.
std::string rtpPipeline() {
    return "appsrc ! videoconvert ! x264enc tune=zerolatency bitrate=500 speed-preset=superfast ! rtph264pay ! "
           "udpsink host=127.0.0.1 port=5000";
}

constexpr double PICTURES_PER_SECOND = 10.0;
constexpr std::chrono::milliseconds PICTURE_INTERVAL(100);

// The writer takes BGR pictures of 8 bits a channel and silently drops any other: a grey or
// four-channel source would leave the stream marked as running while nothing is sent.
cv::Mat asColourPicture(const cv::Mat& picture) {
    if (picture.depth() != CV_8U) {
        throw std::runtime_error(fmt::format("An RTP picture of type {} cannot be sent: pictures are 8 bits a channel",
                                             cv::typeToString(picture.type())));
    }
    cv::Mat colour;
    switch (picture.channels()) {
        case 3: return picture;
        case 1: cv::cvtColor(picture, colour, cv::COLOR_GRAY2BGR); return colour;
        case 4: cv::cvtColor(picture, colour, cv::COLOR_BGRA2BGR); return colour;
        default:
            throw std::runtime_error(fmt::format("An RTP picture of type {} cannot be sent: pictures are BGR",
                                                 cv::typeToString(picture.type())));
    }
}

}  // namespace

RtpStream::RtpStream(StatusHandler& status, PictureSource nextPicture)
    : mStatus(status), mNextPicture(std::move(nextPicture)) {}

RtpStream::~RtpStream() {
    mStatus.setRtpStreaming(false);
    if (mThread.joinable()) mThread.join();
}

void RtpStream::joinEnded() {
    std::lock_guard lock(mMutex);
    if (mThread.joinable()) mThread.join();
}

void RtpStream::start(cv::Size frameSize) {
    std::lock_guard lock(mMutex);
    // A running stream's thread ends only on a stop, which this lock would hold up.
    if (mStatus.isRtpStreaming()) return;
    if (mThread.joinable()) mThread.join();
    mFrameSize = frameSize;
    mWriter.open(rtpPipeline(), cv::CAP_GSTREAMER, 0, PICTURES_PER_SECOND, mFrameSize, true);
    if (!mWriter.isOpened()) {
        harbixLog()->error("Cannot start RTP stream. Cannot open video writer.");
        throw RtpWriterError("Cannot start RTP stream. Cannot open video writer.");
    }
    mStatus.setRtpStreaming(true);
    mThread = std::thread(&RtpStream::run, this);
}

void RtpStream::stop() {
    std::lock_guard lock(mMutex);
    if (!mStatus.isRtpStreaming()) return;
    harbixLog()->info("Stop RTP");
    mStatus.setRtpStreaming(false);
    if (mThread.joinable()) mThread.join();
    mWriter.release();
}

void RtpStream::run() {
    try {
        cv::Mat picture;
        while (mStatus.isRtpStreaming()) {
            if (!mNextPicture(picture)) {
                harbixLog()->error("Video source error occured during RTP stream.");
                mStatus.setRtpStreaming(false);
                return;
            }
            write(picture);
            std::this_thread::sleep_for(PICTURE_INTERVAL);
        }
    } catch (const std::exception& error) {
        harbixLog()->error("Exception occured on RTP stream: {}", error.what());
        mStatus.setRtpStreaming(false);
        mStatus.setRuntimeError(error.what(), true);
    } catch (...) {
        harbixLog()->error("Exception occured on RTP stream: {}", "unknown exception");
        mStatus.setRtpStreaming(false);
        mStatus.setRuntimeError("unknown exception", true);
    }
}

void RtpStream::write(const cv::Mat& picture) {
    if (picture.empty()) return;
    const cv::Mat colour = asColourPicture(picture);
    // The writer was opened for the configured size; a source of another size or a turned
    // picture is scaled to it.
    if (colour.size() == mFrameSize) {
        mWriter.write(colour);
        return;
    }
    cv::Mat scaled;
    cv::resize(colour, scaled, mFrameSize);
    mWriter.write(scaled);
}

}  // namespace hx
