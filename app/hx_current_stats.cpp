/*
 * Serves the live statistics. The processing thread feeds each frame's records into two library
 * stores under one mutex, and HTTP worker threads read a time window of them back as JSON. Records
 * are stamped on their own clock: system time minus how far the latest frame's time lags behind
 * it, so reads ask for "now" on that same clock. Both endpoints come from one handler builder that
 * checks the switch, reads the window from the request body, calls a producer through a member
 * pointer and turns every failure into a JSON error answer. Store reads take the lock together
 * with the instance name; the JSON is written after it is released.
 */
#include "hx_current_stats.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <spdlog/spdlog.h>

#include "hx_format.h"
#include "hx_http.h"
#include "hx_http_server.h"
#include "hx_json.h"
#include "hx_log.h"
#include "hx_status.h"

namespace hx {

namespace {

using Code = StatusHandler::APIErrorCode;

// The "duration" member of the request body, in milliseconds. Numbers and numeric texts
// convert; anything else throws (Poco's exceptions are std::exceptions).
std::optional<int> requestedWindow(Poco::Net::HTTPServerRequest& request) {
    const Poco::Dynamic::Var root = json::parse(request.stream());
    // Poco's extract throws when the body is a JSON array or a scalar rather than an object, and
    // the handler answers that as an internal error.
    const auto object = root.extract<Poco::JSON::Object::Ptr>();
    if (object.isNull()) throw std::runtime_error("Request body is not a JSON object");
    if (!object->has("duration")) return std::nullopt;
    return object->get("duration").convert<int>();
}

}  // namespace

CurrentStats::CurrentStats(const hx::Settings& settings)
    : mEnabled(settings.currentStatsEnabled),
      mSlidingWindowAggregator(maxWindow(settings)),
      mLastDetections(maxWindow(settings)),
      mInstanceName(settings.instanceName) {}

// The setting is in seconds; widening to 64 bits before multiplying keeps a large value such as
// 3,000,000 s (3e9 ms) from overflowing int.
std::chrono::milliseconds CurrentStats::maxWindow(const hx::Settings& settings) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(settings.currentStatsDuration) * 1000);
}

void CurrentStats::setSettings(const hx::Settings& settings) {
    std::lock_guard lock(mMutex);
    mEnabled = settings.currentStatsEnabled;
    mInstanceName = settings.instanceName;
    // Both stores get the same window, so aggregations and last detections cover the same span.
    mSlidingWindowAggregator.setMaxWindowDuration(maxWindow(settings));
    mLastDetections.setMaxWindowDuration(maxWindow(settings));
}

lm::TimePoint CurrentStats::recordsNow() const { return std::chrono::system_clock::now() - mRecordsClockLag; }

void CurrentStats::newDetections(const std::vector<lm::Person>& people, const std::optional<lm::TimePoint>& frameTime) {
    std::lock_guard lock(mMutex);
    if (!mEnabled) return;
    // Example: a frame stamped 10:00:00 and handled at 10:00:05 gives a lag of 5 s, and recordsNow
    // returns system time minus 5 s until the next frame; without a frame time the lag goes back
    // to zero.
    mRecordsClockLag =
        frameTime ? std::chrono::system_clock::now() - *frameTime : std::chrono::system_clock::duration{0};
    // One moment is used for both stores, so they hold the same timestamps.
    const lm::TimePoint now = recordsNow();
    try {
        mSlidingWindowAggregator.newDetections(people, now);
    } catch (const std::runtime_error& error) {
        // The batch is older than what is stored: the system clock went back. Keeping the
        // old records would refuse every frame until they expire, so start again from here.
        harbixLog()->warn("Live statistics restart from the newest frame: {}", error.what());
        // Both stores are cleared so that they start again from the same batch.
        mSlidingWindowAggregator.clean();
        mLastDetections.clean();
        mSlidingWindowAggregator.newDetections(people, now);
    }
    mLastDetections.newDetections(people, now);
}

std::string CurrentStats::getCurrentAggregations(int windowMs) {
    const auto [aggregations, name] = takeWithName(
        [&] { return mSlidingWindowAggregator.getAggregations(std::chrono::milliseconds(windowMs), recordsNow()); });
    return format::currentAggregationsToJson(aggregations, windowMs, name);
}

std::string CurrentStats::getCurrentDetections(int windowMs) {
    const auto [detections, name] = takeWithName(
        [&] { return mLastDetections.getLastDetections(std::chrono::milliseconds(windowMs), recordsNow()); });
    return format::currentDetectionsToJson(detections, windowMs, name);
}

bool CurrentStats::isEnabled() {
    std::lock_guard lock(mMutex);
    return mEnabled;
}

http::HandlerFunction CurrentStats::windowHandler(Producer produce, const std::string& disabledText) {
    return
        [this, produce, disabledText](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            using Status = Poco::Net::HTTPResponse::HTTPStatus;
            // Chunked, because the answer's length is not set before it is sent.
            response.setChunkedTransferEncoding(true);
            response.setContentType("application/json");
            if (!isEnabled()) {
                http::sendAnswer(response, Status::HTTP_INTERNAL_SERVER_ERROR,
                                 format::getAPIResponseStr(Code::FEATURE_DISABLED, disabledText));
                return;
            }
            std::string document;
            try {
                const std::optional<int> window = requestedWindow(request);
                // A body without "duration" gets the BAD_REQUEST code in the JSON, with the same
                // HTTP status as the other failures.
                if (!window) {
                    http::sendAnswer(response, Status::HTTP_INTERNAL_SERVER_ERROR,
                                     format::getAPIResponseStr(Code::BAD_REQUEST, "Duration field is missing"));
                    return;
                }
                // The lambda captures this, so this object must outlive the server's handlers.
                document = (this->*produce)(*window);
            } catch (const std::exception& error) {
                http::sendAnswer(response, Status::HTTP_INTERNAL_SERVER_ERROR,
                                 format::getAPIResponseStr(Code::INTERNAL_ERROR, error.what()));
                return;
            }
            // Sent outside the try, so a failure while sending is not answered a second time from
            // the catch.
            http::sendAnswer(response, Status::HTTP_OK, document);
        };
}

http::HandlerFunction CurrentStats::getCurrentAggregationsHandler() {
    return windowHandler(&CurrentStats::getCurrentAggregations, "Current stats is disabled");
}

http::HandlerFunction CurrentStats::getCurrentDetectionsHandler() {
    return windowHandler(&CurrentStats::getCurrentDetections, "Current detections is disabled");
}

void CurrentStats::setHttpEndPoints(http::Server& server) {
    server.addEndpoint("/data/current_aggregations", getCurrentAggregationsHandler());
    server.addEndpoint("/data/current_detections", getCurrentDetectionsHandler());
}

}  // namespace hx
