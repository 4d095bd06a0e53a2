/*
 * Serves the proof-of-play endpoints and keeps one face aggregator per open content item in
 * `mContents`, keyed by content id. Both handlers first ask `refusal()` about the feature switch,
 * the engine's init error and whether processing runs, and only then read the JSON body. Start
 * opens an item through `newPopAggregator`. Stop closes it through `finalizePopAggregator`, which
 * sums the item's summaries with `sumUp`, renders the report, writes the CSV lines and then erases
 * the item; the handler queues the report on the push queue when pushing is on. Between the two,
 * `newDetections` feeds every open item from the processing thread, while a status-handler
 * callback clears the table when processing stops.
 */
#include "hx_pop.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <spdlog/spdlog.h>

#include "hx_http.h"
#include "hx_http_server.h"
#include "hx_json.h"
#include "hx_log.h"

namespace hx {

namespace {

using Code = StatusHandler::APIErrorCode;
using Status = Poco::Net::HTTPResponse::HTTPStatus;

// This object writes only the two content-report files; the other outputs belong to the
// data manager, which must be the only one to open them.
hx::Settings contentFilesOnly(hx::Settings settings) {
    // The settings are taken by value, so only this object's copy has the three outputs switched
    // off and the caller's settings keep them.
    settings.rawCsvEnabled = false;
    settings.aggregatedCsvEnabled = false;
    settings.peopleCountCsvEnabled = false;
    return settings;
}

// The request body as an object whose members are all present; members are read as texts,
// so a number becomes its decimal text.
std::vector<std::string> readMembers(Poco::Net::HTTPServerRequest& request, const std::vector<std::string>& keys) {
    // Any exception from parsing or extracting reaches the handlers' std::exception catch and is
    // answered as BAD_REQUEST with its message.
    const auto object = json::parse(request.stream()).extract<Poco::JSON::Object::Ptr>();
    if (object.isNull()) throw std::invalid_argument("Missing fields in body");
    for (const auto& key : keys)
        if (!object->has(key)) throw std::invalid_argument("Missing fields in body");
    // Every key is checked before any is read, so a body lacking one of them yields no values at
    // all.
    std::vector<std::string> values;
    values.reserve(keys.size());
    for (const auto& key : keys) values.push_back(object->getValue<std::string>(key));
    return values;
}

// Clamps to the 32-bit range instead of wrapping: 3,000,000,000 gives 2,147,483,647 and
// -3,000,000,000 gives -2,147,483,648.
std::int32_t saturated(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// The push queue is built with sendLastOnExit false, so reports still waiting when this object is
// destroyed are discarded rather than sent.
ProofOfPlay::ProofOfPlay(const hx::Settings& settings, StatusHandler& statusHandler, SystemClockFunction now,
                         DailyCsvFile::Clock csvClock, SteadyClockFunction steadyNow)
    : mPush(settings.tovexPushEnabled, settings.tovexPushUrl, false),
      mTovexEnabled(settings.tovexEnabled),
      mTovexPushEnabled(settings.tovexPushEnabled),
      mTovexCsvEnabled(settings.tovexCsvEnabled),
      mInstanceName(settings.instanceName),
      mDailyCsv(contentFilesOnly(settings), std::move(csvClock)),
      mStatusHandler(statusHandler),
      mNow(std::move(now)),
      mSteadyNow(std::move(steadyNow)),
      mSelf(std::make_shared<std::atomic<ProofOfPlay*>>(this)) {
    // The status handler keeps its callbacks for ever: the callback goes quiet once this
    // object is gone.
    mStatusHandler.registerProcessingStateChangedCallback([self = mSelf](bool processing) {
        // The atomic load sees null once the destructor has stored it, so a processing change
        // after destruction reaches nothing.
        if (ProofOfPlay* target = self->load()) target->onProcessingStatusChange(processing);
    });
}

// The callback stays registered and keeps the shared pointer alive; only its target is cleared.
ProofOfPlay::~ProofOfPlay() { mSelf->store(nullptr); }

// Open items stay open across a settings change; the new switches decide whether their stop is
// pushed or written to CSV.
void ProofOfPlay::setSettings(const hx::Settings& settings) {
    std::lock_guard lock(mMutex);
    mPush.setSettings(settings.tovexPushEnabled, settings.tovexPushUrl);
    mInstanceName = settings.instanceName;
    mTovexEnabled = settings.tovexEnabled;
    mTovexPushEnabled = settings.tovexPushEnabled;
    mTovexCsvEnabled = settings.tovexCsvEnabled;
    mDailyCsv.setSettings(contentFilesOnly(settings));
}

void ProofOfPlay::setHttpEndPoints(http::Server& server) {
    server.addEndpoint("/data/pop/start", getPopStartHandler());
    server.addEndpoint("/data/pop/stop", getPopStopHandler());
}

// The handler captures `this`, so the server must not call it once this object is destroyed.
http::HandlerFunction ProofOfPlay::getPopStartHandler() {
    return [this](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        handleStart(request, response);
    };
}

http::HandlerFunction ProofOfPlay::getPopStopHandler() {
    return [this](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        handleStop(request, response);
    };
}

// Checks run in a fixed order and the first failing one answers: a disabled feature gets HTTP 200
// with FEATURE_DISABLED, an engine init error gets 500 with its own code, and stopped processing
// gets 500 with ANALYSIS_NOT_RUNNING.
std::optional<ProofOfPlay::Refusal> ProofOfPlay::refusal() {
    bool enabled = false;
    {
        std::lock_guard lock(mMutex);
        enabled = mTovexEnabled;
    }
    if (!enabled)
        return Refusal{Status::HTTP_OK, format::getAPIResponseStr(Code::FEATURE_DISABLED, "Tovex is disabled")};
    // One reading: the flags change on other threads, and a second one could find the error
    // gone and refuse with the code of success.
    const auto error = mStatusHandler.getEngineInitError();
    if (error.code != Code::SUCCESS)
        return Refusal{Status::HTTP_INTERNAL_SERVER_ERROR, format::getAPIResponseStr(error.code, error.description)};
    // This is only an early answer; `newPopAggregator` checks processing again under the mutex,
    // since it can stop while the body is read.
    if (!mStatusHandler.isProcessing())
        return Refusal{Status::HTTP_INTERNAL_SERVER_ERROR,
                       format::getAPIResponseStr(Code::ANALYSIS_NOT_RUNNING, "Analysis is not running")};
    return std::nullopt;
}

void ProofOfPlay::handleStart(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    response.setChunkedTransferEncoding(true);
    response.setContentType("application/json");
    if (const auto refused = refusal()) {
        http::sendAnswer(response, static_cast<Status>(refused->httpStatus), refused->body);
        return;
    }
    std::string body;
    Status status = Status::HTTP_OK;
    try {
        // The order of these keys is the order of `newPopAggregator`'s parameters.
        const auto fields = readMembers(request, {"content_id", "content_name", "campaign_id", "display_id"});
        newPopAggregator(fields[0], fields[1], fields[2], fields[3]);
        body = format::getAPIResponseStr(Code::SUCCESS, "");
    } catch (const AnalysisNotRunning& error) {
        // Processing stopped while the request was read.
        status = Status::HTTP_INTERNAL_SERVER_ERROR;
        body = format::getAPIResponseStr(Code::ANALYSIS_NOT_RUNNING, error.what());
    } catch (const std::exception& error) {
        // A bad body or an id already open is answered with HTTP 200 and the BAD_REQUEST code in
        // the body.
        body = format::getAPIResponseStr(Code::BAD_REQUEST, error.what());
    }
    http::sendAnswer(response, status, body);
}

void ProofOfPlay::handleStop(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (const auto refused = refusal()) {
        http::sendAnswer(response, static_cast<Status>(refused->httpStatus), refused->body);
        return;
    }
    std::string body;
    try {
        const std::string contentId = readMembers(request, {"content_id"}).front();
        // An id that is not open gives an empty report, which is answered as "{}" and never
        // pushed.
        const std::string report = finalizePopAggregator(contentId);
        if (!report.empty()) {
            bool pushEnabled = false;
            {
                std::lock_guard lock(mMutex);
                pushEnabled = mTovexPushEnabled;
            }
            // Queued before answering: a client that hangs up must not lose the report.
            if (pushEnabled) mPush.newMessage(report);
        }
        body = report.empty() ? "{}" : report;
    } catch (const std::exception& error) {
        body = format::getAPIResponseStr(Code::BAD_REQUEST, error.what());
    }
    http::sendAnswer(response, Status::HTTP_OK, body);
}

void ProofOfPlay::newPopAggregator(const std::string& contentId, const std::string& contentName,
                                   const std::string& campaignId, const std::string& displayId) {
    std::lock_guard lock(mMutex);
    // A stop clears the table under this mutex, so an item inserted now belongs to a run
    // that is still going and is cleared with it.
    if (!mStatusHandler.isProcessing()) throw AnalysisNotRunning();
    // Also here, not only at frames with people: a content system whose stops get lost would
    // otherwise grow the table for as long as nobody is seen, a whole night or a closed week.
    discardExpiredItems(mSteadyNow());
    // Expired items are dropped just before this check, so an id whose item outlived MAX_ITEM_AGE
    // can be opened again rather than refused.
    if (mContents.count(contentId) != 0) throw std::invalid_argument("Content ID already exists");
    PopData item;
    // The reported start comes from the system clock, while age and duration come from the steady
    // clock read next.
    item.start = mNow();
    item.steadyStart = mSteadyNow();
    item.contentId = contentId;
    item.contentName = contentName;
    item.campaignId = campaignId;
    item.displayId = displayId;
    mContents.emplace(contentId, std::move(item));
}

format::AudienceMetrics ProofOfPlay::sumUp(const std::vector<lm::AggregatedPerson>& aggregations) {
    format::AudienceMetrics metrics;
    std::int64_t viewing = 0;
    std::int64_t detection = 0;
    std::int64_t dwell = 0;
    for (const auto& person : aggregations) {
        // An average gender of exactly 0 counts as male.
        if (person.avgGender > 0.0f)
            ++metrics.femaleCount;
        else
            ++metrics.maleCount;
        if (person.viewingSessions != 0) ++metrics.viewers;
        if (person.dwellSessions != 0) ++metrics.impressions;
        viewing += person.totalViewingDuration.count();
        detection += person.totalDetectionDuration.count();
        dwell += person.totalDwellDuration.count();
    }
    const auto ots = static_cast<std::int64_t>(aggregations.size());
    metrics.ots = saturated(ots);
    // Sums and averages are taken in 64 bits; only the reported fields are 32-bit.
    metrics.totalViewingDuration = saturated(viewing);
    metrics.totalDetectionDuration = saturated(detection);
    metrics.totalDwellDuration = saturated(dwell);
    // Integer division truncates; with durations 4, 0 and 5 the total is 9, the average is 3, and
    // viewers count 2.
    metrics.averageViewingDuration = ots == 0 ? 0 : saturated(viewing / ots);
    metrics.averageDetectionDuration = ots == 0 ? 0 : saturated(detection / ots);
    metrics.averageDwellDuration = ots == 0 ? 0 : saturated(dwell / ots);
    return metrics;
}

std::string ProofOfPlay::finalizePopAggregator(const std::string& contentId) {
    std::lock_guard lock(mMutex);
    const auto item = mContents.find(contentId);
    if (item == mContents.end()) return {};
    const PopData& data = item->second;
    // The summaries are read while the item still exists, so the report, the CSV lines and the
    // metrics all describe the same set of people.
    const auto aggregations = data.aggregator.getAllAggregations();

    format::AudienceMetrics metrics = sumUp(aggregations);
    metrics.timeStart = data.start;
    // The duration runs from opening to this stop, measured on the steady clock so a step of the
    // system clock does not change it.
    metrics.contentDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(mSteadyNow() - data.steadyStart);
    metrics.instanceName = mInstanceName;
    metrics.contentId = data.contentId;
    metrics.contentName = data.contentName;
    metrics.campaignId = data.campaignId;
    metrics.displayId = data.displayId;

    // The report is built before the CSV is written and the item is erased only after both, so a
    // throw from either leaves the item open for another stop.
    std::string report = format::aggregatedPoPToJson(aggregations, metrics);
    if (mTovexCsvEnabled) writeCsv(aggregations, metrics);
    mContents.erase(item);
    return report;
}

// Writes one line per person and then one total line for the item, both through the same daily CSV
// writer.
void ProofOfPlay::writeCsv(const std::vector<lm::AggregatedPerson>& aggregations,
                           const format::AudienceMetrics& metrics) {
    std::vector<std::string> lines;
    lines.reserve(aggregations.size());
    for (const auto& person : aggregations) lines.push_back(format::aggregatedPersonPerContent(person, metrics));
    mDailyCsv.newAggregatedPerContentDataPoint(lines);
    mDailyCsv.newAggregatedTotalPerContentDataPoint(format::aggregatedTotalAudiencePerContent(metrics));
}

void ProofOfPlay::newDetections(const std::vector<lm::Person>& people, const std::optional<lm::TimePoint>& frameTime) {
    std::lock_guard lock(mMutex);
    // Expiry comes first, so an item past its age never receives this frame's people.
    discardExpiredItems(mSteadyNow());
    for (auto& [contentId, item] : mContents) item.aggregator.newDetections(people, frameTime);
}

void ProofOfPlay::discardExpiredItems(SteadyTime now) {
    for (auto item = mContents.begin(); item != mContents.end();) {
        // Only items strictly older than MAX_ITEM_AGE go; an item aged exactly 3600 seconds is
        // kept.
        if (now - item->second.steadyStart <= MAX_ITEM_AGE) {
            ++item;
            continue;
        }
        harbixLog()->warn("Content item {} discarded without a report: not stopped within {} seconds", item->first,
                          MAX_ITEM_AGE.count());
        // `erase` returns the next element, which keeps the loop valid while it removes items.
        item = mContents.erase(item);
    }
}

std::size_t ProofOfPlay::openItemCount() {
    std::lock_guard lock(mMutex);
    return mContents.size();
}

// Starting processing leaves the table as it is; only a stop clears it.
void ProofOfPlay::onProcessingStatusChange(bool processing) {
    if (processing) return;
    std::lock_guard lock(mMutex);
    for (const auto& [contentId, item] : mContents)
        harbixLog()->warn("Content item {} discarded without a report: analysis stopped", contentId);
    mContents.clear();
}

}  // namespace hx
