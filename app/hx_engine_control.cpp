// The engine's control endpoints over HTTP: the run's start and stop, the settings, the
// RTP stream and the status. All but the product's answer hold the API lock, so that no two
// control requests, nor a request and a preview key, interleave.

#include "hx_engine.h"

#include <exception>
#include <stdexcept>
#include <string>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "hx_format.h"
#include "hx_json.h"
#include "hx_log.h"
#include "hx_product.h"

namespace hx {

namespace {

using Request = Poco::Net::HTTPServerRequest;
using Response = Poco::Net::HTTPServerResponse;
using Code = StatusHandler::APIErrorCode;

// The body is always a JSON text from the format helpers, and serverError picks the status in
// send. A default Answer has status 200, and the RTP handlers never set serverError, so their
// failures travel as 200 with the code in the body.
struct Answer {
    std::string body;
    bool serverError = false;  // status 500 instead of 200
};

// The run and RTP handlers answer with CHUNKED, the settings and status handlers with CORS; send
// applies exactly one of the two.
enum class Headers { CHUNKED, CORS };

// Without serverError the status stays at Poco's default, 200 OK. The whole body goes out in one
// sendBuffer call, so every header must be set before it.
void send(Response& response, Headers headers, const Answer& answer) {
    response.setContentType("application/json");
    if (headers == Headers::CORS)
        response.set("Access-Control-Allow-Origin", "*");
    else
        response.setChunkedTransferEncoding(true);
    if (answer.serverError) response.setStatus(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    response.sendBuffer(answer.body.data(), answer.body.size());
}

// The engine-initialisation error as an answer: status 500 when there is one. One reading:
// the flags change on other threads, and a second one could disagree with the code.
Answer initErrorAnswer(const StatusHandler& status) {
    const auto error = status.getEngineInitError();
    return {format::getAPIResponseStr(error.code, error.description), error.code != Code::SUCCESS};
}

// Reads the request body as JSON. When the root is not an object, extract throws
// Poco::BadCastException, a std::exception, so the settings handlers' catch blocks take it like
// any other error from this call.
Poco::JSON::Object::Ptr parseObject(Request& request) {
    const Poco::Dynamic::Var root = json::parse(request.stream());
    return root.extract<Poco::JSON::Object::Ptr>();
}

}  // namespace

// Each handler is built here; the /status one checks statusPullEnabled at this moment, which is
// why replaceStatusEndpoint exists. The root path answers a fixed "name - version" text and takes
// no lock.
void Engine::registerEndpoints() {
    http::Server& server = *mHttpServer;
    server.addEndpoint("/", http::simpleHandler(fmt::format("{} - {}", product::name(), product::version())));
    server.addEndpoint("/start", getHttpStartHandler());
    server.addEndpoint("/stop", getHttpStopHandler());
    server.addEndpoint("/settings/set", getHttpSetSettingsHandler());
    server.addEndpoint("/settings/get", getHttpGetSettingsHandler());
    server.addEndpoint("/settings/store", getHttpStoreSettingsHandler());
    server.addEndpoint("/settings/getDefaults", getHttpGetDefaultSettingsHandler());
    server.addEndpoint("/rtp/start", getRtpStartHandler());
    server.addEndpoint("/rtp/stop", getRtpStopHandler());
    server.addEndpoint("/status", getHttpGetStatusHandler());
}

// Rebuilds the /status handler so that a changed statusPullEnabled takes effect: enabled gives the
// status handler, disabled the not-found one.
void Engine::replaceStatusEndpoint() {
    mHttpServer->removeEndpoint("/status");
    mHttpServer->addEndpoint("/status", getHttpGetStatusHandler());
}

// For code outside the handlers: the returned lock holds the same mutex as every handler, so
// control requests wait until it is unlocked or destroyed.
std::unique_lock<std::mutex> Engine::lockApi() { return std::unique_lock(mApiMutex); }

http::HandlerFunction Engine::getHttpStartHandler() {
    return [this](Request&, Response& response) {
        // Held through the check, the action and the reply, so a second /start cannot pass the
        // isProcessing check while this one is still starting.
        std::lock_guard api(mApiMutex);
        Answer answer;
        if (mStatusHandler.isProcessing()) {
            answer = {format::getAPIResponseStr(Code::ANALYSIS_ALREADY_RUNNING, "Analysis is already running"), true};
        } else {
            start();
            // The result is read from the engine-init error left by start: SUCCESS gives 200,
            // anything else 500 with that code and description.
            answer = initErrorAnswer(mStatusHandler);
        }
        send(response, Headers::CHUNKED, answer);
    };
}

http::HandlerFunction Engine::getHttpStopHandler() {
    return [this](Request&, Response& response) {
        std::lock_guard api(mApiMutex);
        Answer answer;
        if (!mStatusHandler.isProcessing()) {
            answer = {format::getAPIResponseStr(Code::ANALYSIS_NOT_RUNNING, "Analysis not running"), true};
        } else {
            // Answered from the engine-init error too, so an init error still recorded from the
            // last start makes /stop answer 500 even after stopping.
            stop();
            answer = initErrorAnswer(mStatusHandler);
        }
        send(response, Headers::CHUNKED, answer);
    };
}

http::HandlerFunction Engine::getHttpSetSettingsHandler() {
    return [this](Request& request, Response& response) {
        std::lock_guard api(mApiMutex);
        try {
            // Any throw from reading, converting or applying the body lands in the catch. Both
            // paths answer from the engine-init error read afterwards, so the status depends on
            // what setSettingsError records there.
            const Poco::JSON::Object::Ptr object = parseObject(request);
            Settings settings;
            settings.jsonToSettings(object);
            setSettings(settings);
            mStatusHandler.clearSettingsError();
        } catch (const std::exception& error) {
            // Stops without the isProcessing check that /stop makes, before the error is recorded.
            stop();
            mStatusHandler.setSettingsError(error.what(), true);
        }
        send(response, Headers::CORS, initErrorAnswer(mStatusHandler));
    };
}

http::HandlerFunction Engine::getHttpGetSettingsHandler() {
    return [this](Request&, Response& response) {
        std::lock_guard api(mApiMutex);
        send(response, Headers::CORS, {getSettings().settingsToJsonString(0), false});
    };
}

http::HandlerFunction Engine::getHttpStoreSettingsHandler() {
    return [this](Request& request, Response& response) {
        std::lock_guard api(mApiMutex);
        Answer answer;
        try {
            const Poco::JSON::Object::Ptr object = parseObject(request);
            // A missing file_path, a value that cannot convert to a string or a failed save all
            // answer BAD_REQUEST with status 200 and the exception text.
            if (!object->has("file_path")) throw std::invalid_argument("Missing field in body");
            const std::string path = object->get("file_path").convert<std::string>();
            // Written beside the target and renamed over it: a failure leaves the old file.
            getSettings().saveSettingsAsJson(path);
            harbixLog()->info("Settings stored : {}", path);
            mStatusHandler.clearSettingsError();
            // Success still answers from the engine-init error, so a stored file can come back
            // with a 500 while an init error persists.
            answer = initErrorAnswer(mStatusHandler);
        } catch (const std::exception& error) {
            answer = {format::getAPIResponseStr(Code::BAD_REQUEST, error.what()), false};
        }
        send(response, Headers::CORS, answer);
    };
}

http::HandlerFunction Engine::getHttpGetDefaultSettingsHandler() {
    return [this](Request&, Response& response) {
        std::lock_guard api(mApiMutex);
        Settings defaults;
        // A default-constructed Settings with only the networks path overridden; the engine's
        // current settings are not read.
        defaults.neuralNetworksPath = "./networks";
        send(response, Headers::CORS, {defaults.settingsToJsonString(0), false});
    };
}

http::HandlerFunction Engine::getRtpStartHandler() {
    return [this](Request&, Response& response) {
        std::lock_guard api(mApiMutex);
        Answer answer;
        if (mStatusHandler.isRtpStreaming()) {
            answer.body = format::getAPIResponseStr(Code::RTP_ALREADY_ACTIVE, "RTP stream is already active");
        } else {
            try {
                startRtpStream();
                answer.body = format::getAPIResponseStr(Code::SUCCESS, "RTP stream started");
            } catch (const RtpWriterError& error) {
                answer.body = format::getAPIResponseStr(Code::INTERNAL_ERROR, error.what());
            } catch (const std::runtime_error&) {
                answer.body = format::getAPIResponseStr(Code::VIDEO_SOURCE_ERROR,
                                                        "Cannot start RTP stream. Cannot open video source.");
            }
        }
        send(response, Headers::CHUNKED, answer);
    };
}

http::HandlerFunction Engine::getRtpStopHandler() {
    return [this](Request&, Response& response) {
        std::lock_guard api(mApiMutex);
        Answer answer;
        if (!mStatusHandler.isRtpStreaming()) {
            answer.body = format::getAPIResponseStr(Code::RTP_ALREADY_STOPPED, "RTP stream is already stopped");
        } else {
            stopRtpStream();
            answer.body = format::getAPIResponseStr(Code::SUCCESS, "RTP stream is stopped");
        }
        send(response, Headers::CHUNKED, answer);
    };
}

http::HandlerFunction Engine::getHttpGetStatusHandler() {
    // Decided when the handler is built: with status pull off, the path answers not-found until
    // replaceStatusEndpoint rebuilds it.
    if (!getSettings().statusPullEnabled) return http::notFoundHandler();
    return [this](Request&, Response& response) {
        std::lock_guard api(mApiMutex);
        // Doubled braces are literal ones and fmt writes the booleans as true or false, e.g.
        // {"engine_init_error" : {...},"rtp_stream":false,"processing":true}. Each flag is a
        // separate read.
        const std::string body =
            fmt::format("{{{},\"rtp_stream\":{},\"processing\":{}}}",
                        format::getEngineInitErrorAsJsonString(mStatusHandler.getEngineInitError()),
                        mStatusHandler.isRtpStreaming(), mStatusHandler.isProcessing());
        send(response, Headers::CORS, {body, false});
    };
}

}  // namespace hx
