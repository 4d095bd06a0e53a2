/*
 * Drives the proof-of-play object end to end: the fixture wires it to a status handler, a loopback
 * HTTP server for its start and stop endpoints, a receiver that collects its pushes and a
 * temporary directory for its CSV files. Tests post JSON bodies, feed detections through
 * newDetections, move the hand clock and then compare the HTTP answers, the CSV lines and the
 * pushed bodies. The fixture's clocks are lambdas over HandClock and an hour offset, so tests can
 * shift time without sleeping. Several tests feed frames or flip the status from other threads
 * while requests run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <Poco/JSON/Array.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>

#include "hx_http_server.h"
#include "hx_pop.h"
#include "hx_status.h"
#include "support/http_receiver.h"
#include "support/log_capture.h"
#include "support/scripted_people.h"
#include "support/temp_dir.h"

namespace {

using lmtest::parseObject;
using lmtest::scriptedTrack;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The full start body; its id, name, campaign and display reappear in the report and in the total
// CSV line that later tests check.
const std::string START_BODY =
    R"({"content_id":"ad-1","content_name":"Spring sale","campaign_id":"c7","display_id":"d3"})";

// Every field a start needs, with placeholder values, so only the id changes between items.
std::string startBody(const std::string& id) {
    return R"({"content_id":")" + id + R"(","content_name":"n","campaign_id":"c","display_id":"d"})";
}
std::string stopBody(const std::string& id) { return R"({"content_id":")" + id + R"("})"; }

// Rebuilds the server's error answer character for character, including its spacing, because tests
// compare whole bodies as strings; envelope(0, "") gives { "error_code" : 0, "description" : ""}.
std::string envelope(int code, const std::string& description) {
    return R"({ "error_code" : )" + std::to_string(code) + R"(, "description" : ")" + description + R"("})";
}

// The system and the steady clock of the items, moved by hand: time passing moves both, a
// step (an NTP correction) only the system clock.
struct HandClock {
    // Time passed by hand, added to both clocks.
    std::atomic<std::int64_t> offsetNs{0};
    // Step added to the system clock only, so the steady clock keeps measuring real durations.
    std::atomic<std::int64_t> systemStepNs{0};
    void advance(std::chrono::nanoseconds step) { offsetNs += step.count(); }
    void stepSystemClock(std::chrono::nanoseconds step) { systemStepNs += step.count(); }
    // Real system time plus both offsets; the lambda captures this, so the HandClock must outlive
    // whoever holds the function.
    hx::ProofOfPlay::SystemClockFunction function() {
        return [this] {
            return std::chrono::system_clock::now() + std::chrono::nanoseconds(offsetNs.load() + systemStepNs.load());
        };
    }
    // Real steady time plus the passed time only: a system step leaves it untouched.
    hx::SteadyClockFunction steadyFunction() {
        return [this] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offsetNs.load()); };
    }
};

// A proof-of-play object wired as the program wires it: a status handler, a loopback
// server for its endpoints, a receiver for its pushes and a directory for its CSV files.
struct PopFixture {
    // Builds a ready object; passing false starts it with analysis not running.
    explicit PopFixture(bool processing = true) { build(processing); }

    // Enables tovex, its push to the receiver's /pop URL and its CSV output into the temporary
    // directory.
    hx::Settings settings() const {
        hx::Settings s;
        // Port 0; post reads the real port back from server->port().
        s.httpInterfacePort = 0;
        s.instanceName = "lobby";
        s.tovexEnabled = true;
        s.tovexPushEnabled = true;
        s.tovexPushUrl = receiver.url("/pop");
        s.tovexCsvEnabled = true;
        s.tovexCsvPath = csvDir.path().string();
        return s;
    }

    // Builds status, pop and server again from the given settings or the default ones; custom is
    // copied before anything is reset.
    void build(bool processing, const hx::Settings* custom = nullptr) {
        const hx::Settings s = custom ? *custom : settings();
        // Old pop and server go before the new status is made, since they were built over the
        // previous one.
        pop.reset();
        server.reset();
        status = std::make_unique<hx::StatusHandler>(s);
        status->setVideoSourceStatus(true, false);  // a usable source: no engine error
        status->setProcessing(processing);
        // The second lambda is the date source for the CSV files: real time plus dateShiftHours,
        // independent of HandClock.
        pop = std::make_unique<hx::ProofOfPlay>(
            s, *status, clock.function(),
            [this] { return std::chrono::system_clock::now() + std::chrono::hours(dateShiftHours.load()); },
            clock.steadyFunction());
        server = std::make_unique<hx::http::Server>(s, "127.0.0.1");
        pop->setHttpEndPoints(*server);
    }
    // The server, which serves the pop's endpoints, goes before the pop itself.
    ~PopFixture() {
        server.reset();
        pop.reset();
    }

    // Sends to the port the server actually bound and returns the status, headers and body.
    lmtest::HttpAnswer post(const std::string& target, const std::string& body) {
        return lmtest::httpRequest("POST", "http://127.0.0.1:" + std::to_string(server->port()) + target, body);
    }
    lmtest::HttpAnswer start(const std::string& id) { return post("/data/pop/start", startBody(id)); }
    lmtest::HttpAnswer stop(const std::string& id) { return post("/data/pop/stop", stopBody(id)); }

    // Lines of the CSV file whose name starts with the tag plus "_lobby_", taken from
    // instanceName; the suffix keeps "pop" from matching the pop_total files.
    std::vector<std::string> csv(const std::string& tag) const {
        return lmtest::readLines(lmtest::fileStartingWith(csvDir.path(), tag + "_lobby_"));
    }

    // Declared before status, pop and server so they are destroyed after them: pushes and file
    // writes still have a receiver and a directory while the pop shuts down.
    lmtest::TempDir csvDir;
    lmtest::HttpReceiver receiver;
    HandClock clock;
    std::atomic<int> dateShiftHours{0};  // moves the CSV files' date only
    std::unique_ptr<hx::StatusHandler> status;
    std::unique_ptr<hx::ProofOfPlay> pop;
    std::unique_ptr<hx::http::Server> server;
};

// Checks which refusal wins when several conditions hold, in this order: disabled, engine error,
// analysis not running, then faults in the body.
TEST(ProofOfPlayThreads, AnswerTableInItsOrder) {
    PopFixture f;
    struct Case {
        std::string name;
        bool tovex;
        bool settingsError;
        bool processing;
        std::string target;
        std::string body;
        int status;
        std::string answer;  // empty: only the code is checked
        int code;
    };
    // Cases run in order on one object, so "start" opens ad-1 and "start again" is refused because
    // of it.
    const std::vector<Case> cases = {
        {"disabled beats everything", false, true, false, "/data/pop/start", "x", 200,
         envelope(1300, "Tovex is disabled"), 1300},
        {"disabled stop", false, false, true, "/data/pop/stop", stopBody("a"), 200, envelope(1300, "Tovex is disabled"),
         1300},
        {"engine error beats not running", true, true, false, "/data/pop/stop", "x", 500, envelope(1101, "broken"),
         1101},
        {"not running beats a bad body", true, false, false, "/data/pop/start", "x", 500,
         envelope(1201, "Analysis is not running"), 1201},
        {"missing member", true, false, true, "/data/pop/start", R"({"content_id":"a"})", 200,
         envelope(1400, "Missing fields in body"), 1400},
        {"stop without id", true, false, true, "/data/pop/stop", R"({"id":"a"})", 200,
         envelope(1400, "Missing fields in body"), 1400},
        {"not json", true, false, true, "/data/pop/start", "{", 200, "", 1400},
        {"root not an object", true, false, true, "/data/pop/stop", "[1]", 200, "", 1400},
        {"member not a text", true, false, true, "/data/pop/stop", R"({"content_id":null})", 200, "", 1400},
        {"start", true, false, true, "/data/pop/start", START_BODY, 200, envelope(0, ""), 0},
        {"start again", true, false, true, "/data/pop/start", START_BODY, 200,
         envelope(1400, "Content ID already exists"), 1400},
        {"stop unknown", true, false, true, "/data/pop/stop", stopBody("never"), 200, "{}", -1},
    };
    // Each case replaces the settings and the status flags, but open items carry over from case to
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hx::Settings s = f.settings();
        s.tovexEnabled = c.tovex;
        f.pop->setSettings(s);
        if (c.settingsError)
            f.status->setSettingsError("broken", false);
        else
            f.status->clearSettingsError();
        f.status->setProcessing(c.processing);
        const auto answer = f.post(c.target, c.body);
        EXPECT_EQ(answer.status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(answer.body, c.answer);
        } else {
            // For bodies whose description comes from the parser only the code is compared.
            EXPECT_EQ(parseObject(answer.body)->getValue<int>("error_code"), c.code) << answer.body;
        }
        // The content type is checked on start answers only.
        if (c.target == "/data/pop/start") {
            EXPECT_EQ(answer.header("Content-Type"), "application/json");
        }
        EXPECT_FALSE(answer.chunked);
    }
    // The refused second start left the first item open: it still reports.
    const auto report = f.stop("ad-1");
    EXPECT_EQ(parseObject(report.body)->getValue<std::string>("content_name"), "Spring sale");
}

// Checks sumUp directly: how people are counted and how the totals and averages are computed.
TEST(ProofOfPlay, MetricRules) {
    auto person = [](float gender, std::uint32_t viewing, std::uint32_t dwell, std::int64_t viewMs,
                     std::int64_t detectMs, std::int64_t dwellMs) {
        lm::AggregatedPerson p;
        p.avgGender = gender;
        p.viewingSessions = viewing;
        p.dwellSessions = dwell;
        p.totalViewingDuration = milliseconds(viewMs);
        p.totalDetectionDuration = milliseconds(detectMs);
        p.totalDwellDuration = milliseconds(dwellMs);
        return p;
    };
    // An empty list gives zero averages and does not divide by zero.
    const auto none = hx::ProofOfPlay::sumUp({});
    EXPECT_EQ(none.ots, 0);
    EXPECT_EQ(none.averageViewingDuration, 0);
    EXPECT_EQ(none.averageDetectionDuration, 0);
    EXPECT_EQ(none.averageDwellDuration, 0);

    // Female only above 0; an undecided 0 counts as male. Averages truncate.
    const auto three = hx::ProofOfPlay::sumUp(
        {person(0.3f, 2, 0, 1000, 3000, 0), person(0.0f, 0, 1, 0, 2000, 500), person(-0.4f, 1, 1, 1, 2001, 1)});
    // Viewers count people with viewing sessions (the first and third), impressions count those
    // with dwell sessions (the second and third).
    EXPECT_EQ(three.ots, 3);
    EXPECT_EQ(three.femaleCount, 1);
    EXPECT_EQ(three.maleCount, 2);
    EXPECT_EQ(three.unknownCount, 0);
    EXPECT_EQ(three.viewers, 2);
    EXPECT_EQ(three.impressions, 2);
    // Viewing 1000+0+1 = 1001, and 1001/3 truncates to 333; detection 7001/3 gives 2333; dwell
    // 501/3 gives 167.
    EXPECT_EQ(three.totalViewingDuration, 1001);
    EXPECT_EQ(three.averageViewingDuration, 333);
    EXPECT_EQ(three.totalDetectionDuration, 7001);
    EXPECT_EQ(three.averageDetectionDuration, 2333);
    EXPECT_EQ(three.totalDwellDuration, 501);
    EXPECT_EQ(three.averageDwellDuration, 167);

    // Long stays: the sums do not wrap; the averages come from the 64-bit sums.
    const std::int64_t hour = 3'600'000;
    std::vector<lm::AggregatedPerson> crowd(1000, person(0.5f, 1, 1, hour, hour, hour));
    const auto full = hx::ProofOfPlay::sumUp(crowd);
    // 1000 people at 3,600,000 ms sum to 3.6e9, above the 32-bit maximum of 2,147,483,647, so the
    // reported total stops at that maximum instead of wrapping.
    EXPECT_EQ(full.totalDetectionDuration, std::numeric_limits<std::int32_t>::max());
    // The average divides the 64-bit sum, 3.6e9/1000, and comes out at exactly an hour.
    EXPECT_EQ(full.averageDetectionDuration, hour);
    EXPECT_EQ(full.averageViewingDuration, hour);
}

// An item that saw an empty frame still reports: zero counts, an empty aggregated_data array and
// the fields from its start.
TEST(ProofOfPlayThreads, ItemWithNobodySeenReportsZeroAndOnlyTheTotalLine) {
    PopFixture f;
    ASSERT_EQ(f.post("/data/pop/start", START_BODY).body, envelope(0, ""));
    // An empty frame, handed to the open item.
    f.pop->newDetections({});
    const auto answer = f.stop("ad-1");
    ASSERT_EQ(answer.status, 200);
    const auto report = parseObject(answer.body);
    EXPECT_EQ(report->getValue<int>("ots"), 0);
    for (const char* key : {"viewers", "impressions", "average_viewing_duration", "average_detection_duration",
                            "average_dwell_duration", "female_count", "male_count", "unknown_count"})
        EXPECT_EQ(report->getValue<int>(key), 0) << key;
    EXPECT_EQ(report->getArray("aggregated_data")->size(), 0u);
    EXPECT_EQ(report->getValue<std::string>("instance_name"), "lobby");
    EXPECT_EQ(report->getValue<std::string>("campaign_id"), "c7");
    EXPECT_EQ(report->getValue<std::string>("display_id"), "d3");

    // No person, so the per-person file holds only its header.
    EXPECT_EQ(f.csv("pop").size(), 1u);  // the header only
    const auto total = f.csv("pop_total");
    ASSERT_EQ(total.size(), 2u);
    // Fields in the order content id, display, campaign, name, then an empty field and the zero
    // counts.
    EXPECT_NE(total[1].find("ad-1,d3,c7,Spring sale,,0,0,0,"), std::string::npos) << total[1];

    // The pushed body equals the HTTP answer.
    ASSERT_TRUE(f.receiver.waitForRequests(1));
    EXPECT_EQ(f.receiver.bodies().front(), answer.body);
}

// Item a sees all three tracks, and b sees only the one fed while it was open.
TEST(ProofOfPlayThreads, TwoOpenItemsReportIndependently) {
    PopFixture f;
    const auto now = std::chrono::system_clock::now();
    ASSERT_EQ(f.start("a").body, envelope(0, ""));
    lmtest::FaceScript viewer;
    viewer.viewing = true;
    viewer.totalViewing = milliseconds(1500);
    // Fed while only a is open.
    f.pop->newDetections(scriptedTrack(1, now, milliseconds(2000), viewer));
    ASSERT_EQ(f.start("b").body, envelope(0, ""));
    lmtest::FaceScript male;
    male.gender = -0.5f;
    male.dwelling = true;
    male.totalDwell = milliseconds(1200);
    // Fed while both are open: it counts for a and for b.
    f.pop->newDetections(scriptedTrack(2, now, milliseconds(3000), male));

    // b: the one male dweller, detection 3000 ms, dwell 1200 ms.
    const auto b = parseObject(f.stop("b").body);
    EXPECT_EQ(b->getValue<int>("ots"), 1);
    EXPECT_EQ(b->getValue<int>("male_count"), 1);
    EXPECT_EQ(b->getValue<int>("impressions"), 1);
    EXPECT_EQ(b->getValue<int>("total_dwell_duration"), 1200);
    EXPECT_EQ(b->getValue<int>("total_detection_duration"), 3000);

    // Fed after b was stopped, so a alone gets it.
    f.pop->newDetections(scriptedTrack(3, now, milliseconds(1000)));
    const auto a = parseObject(f.stop("a").body);
    EXPECT_EQ(a->getValue<int>("ots"), 3);
    EXPECT_EQ(a->getValue<int>("viewers"), 1);
    EXPECT_EQ(a->getValue<int>("female_count"), 2);
    // a's detection is 2000+3000+1000 = 6000 ms over three people, an average of 2000.
    EXPECT_EQ(a->getValue<int>("total_detection_duration"), 6000);
    EXPECT_EQ(a->getValue<int>("average_detection_duration"), 2000);
    EXPECT_EQ(a->getArray("aggregated_data")->size(), 3u);

    // One header per file, plus a line per person and per report: 1 + 1 + 3 people, 1 + 2 totals.
    EXPECT_EQ(f.csv("pop").size(), 1u + 1u + 3u);
    EXPECT_EQ(f.csv("pop_total").size(), 1u + 2u);
    // Pushes come in stop order, b then a.
    ASSERT_TRUE(f.receiver.waitForRequests(2));
    EXPECT_EQ(parseObject(f.receiver.bodies()[0])->getValue<std::string>("content_id"), "b");
    EXPECT_EQ(parseObject(f.receiver.bodies()[1])->getValue<std::string>("content_id"), "a");
}

// Stopping analysis discards open items with one log line naming the id; a stop afterwards gets
// the empty object.
TEST(ProofOfPlayThreads, StopAndRestartDiscardTheOpenItem) {
    lmtest::LogCapture log;
    PopFixture f;
    ASSERT_EQ(f.start("spot-9").body, envelope(0, ""));
    // Off and on again starts a new run with no open items.
    f.status->setProcessing(false);
    f.status->setProcessing(true);
    EXPECT_EQ(log.countContaining("spot-9"), 1u);
    EXPECT_EQ(f.stop("spot-9").body, "{}");
    // The id is free again in the new run.
    EXPECT_EQ(f.start("spot-9").body, envelope(0, ""));
    EXPECT_NE(f.stop("spot-9").body, "{}");
}

// newPopAggregator refuses with its own exception while analysis is off and with invalid_argument
// on a duplicate id.
TEST(ProofOfPlay, StartRefusedWhenProcessingStopsUnderIt) {
    PopFixture f;
    f.status->setProcessing(false);
    EXPECT_THROW(f.pop->newPopAggregator("x", "n", "c", "d"), hx::ProofOfPlay::AnalysisNotRunning);
    f.status->setProcessing(true);
    EXPECT_NO_THROW(f.pop->newPopAggregator("x", "n", "c", "d"));
    EXPECT_THROW(f.pop->newPopAggregator("x", "n", "c", "d"), std::invalid_argument);
}

// An item left open longer than 3600 seconds is discarded when the next frame arrives; at 3599
// seconds it is still kept.
TEST(ProofOfPlayThreads, UnstoppedItemExpiresAfterAnHour) {
    lmtest::LogCapture log;
    PopFixture f;
    ASSERT_EQ(f.start("old").body, envelope(0, ""));
    ASSERT_EQ(f.start("kept").body, envelope(0, ""));
    // Both items are now 3599 seconds old, just under the limit.
    f.clock.advance(seconds(3599));
    const auto people = scriptedTrack(4, std::chrono::system_clock::now(), milliseconds(1500));
    f.pop->newDetections(people);
    EXPECT_EQ(log.countContaining("Content item old"), 0u);
    const auto kept = parseObject(f.stop("kept").body);
    EXPECT_EQ(kept->getValue<int>("ots"), 1);
    // The duration comes from the steady clock: 3599 seconds passed by hand plus the real run
    // time, still under an hour.
    EXPECT_GE(kept->getValue<std::int64_t>("content_duration"), 3599 * 1000);
    EXPECT_LT(kept->getValue<std::int64_t>("content_duration"), 3600 * 1000);

    // The clock now reaches 3601 seconds, and this frame discards the old item.
    f.clock.advance(seconds(2));
    f.pop->newDetections(people);
    EXPECT_EQ(log.countContaining("Content item old"), 1u);
    EXPECT_EQ(f.stop("old").body, "{}");
}

// A content system whose stops get lost opens item after item. While nobody is seen no frame
// with people comes to drop the old ones: opening an item does, so the table holds at most an
// hour of them however long the place stays empty.
TEST(ProofOfPlay, ItemsNeverStoppedKeepAtMostAnHourWhileNobodyIsSeen) {
    // 600 items a minute apart and no frame at all: only opening new items can expire the old
    // ones.
    lmtest::LogCapture log;
    PopFixture f;
    constexpr int ITEMS = 600;  // one a minute for ten hours
    for (int k = 0; k < ITEMS; ++k) {
        f.pop->newPopAggregator("item " + std::to_string(k), "n", "c", "d");
        f.clock.advance(seconds(60));
    }
    // Items from the last 3600 seconds stay, so at most 61, from minute 0 to minute 60 back.
    EXPECT_LE(f.pop->openItemCount(), 61u);
    // One log line for each item discarded.
    EXPECT_EQ(log.countContaining("discarded without a report: not stopped within 3600 seconds"),
              ITEMS - f.pop->openItemCount());
    EXPECT_EQ(f.stop("item 0").body, "{}");
    EXPECT_NE(f.stop("item " + std::to_string(ITEMS - 1)).body, "{}");
}

// The system clock is stepped while an item plays (an NTP correction, a device that booted
// with a wrong clock): the item is neither dropped nor given a negative or hour-long duration,
// and its report keeps the start it was given.
TEST(ProofOfPlayThreads, ASteppedSystemClockKeepsTheItemAndItsDuration) {
    // Back an hour, forward an hour and forward more than a day; each case builds a fresh fixture.
    for (const auto step : {-std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(25)}) {
        SCOPED_TRACE(step.count());
        lmtest::LogCapture log;
        PopFixture f;
        ASSERT_EQ(f.start("spot").body, envelope(0, ""));
        f.clock.advance(seconds(20));
        f.clock.stepSystemClock(step);
        f.clock.advance(seconds(10));
        // The track is stamped with the stepped system time, as a real frame would be.
        f.pop->newDetections(scriptedTrack(4, f.clock.function()(), milliseconds(1500)));
        const auto report = parseObject(f.stop("spot").body);
        ASSERT_TRUE(report->has("content_duration")) << "item dropped";
        // 20 + 10 seconds passed by hand: the step adds nothing to the duration.
        EXPECT_GE(report->getValue<std::int64_t>("content_duration"), 30 * 1000);
        EXPECT_LT(report->getValue<std::int64_t>("content_duration"), 31 * 1000);
        EXPECT_EQ(report->getValue<int>("ots"), 1);
        EXPECT_EQ(log.countContaining("discarded"), 0u);
    }
}

// Numbers in the start body are accepted and reported as strings, so a stop that sends "42" finds
// the item.
TEST(ProofOfPlayThreads, NumericContentIdBecomesText) {
    PopFixture f;
    ASSERT_EQ(
        f.post("/data/pop/start", R"({"content_id":42,"content_name":7,"campaign_id":"c","display_id":"d"})").body,
        envelope(0, ""));
    const auto answer = f.post("/data/pop/stop", R"({"content_id":"42"})");
    EXPECT_NE(answer.body.find(R"("content_id":"42")"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find(R"("content_name":"7")"), std::string::npos) << answer.body;
}

// Each switch is checked alone: a stop with push and CSV off still answers, and with push on only
// that item's report is pushed.
TEST(ProofOfPlayThreads, PushAndCsvFollowTheirSwitches) {
    PopFixture f;
    hx::Settings s = f.settings();
    s.tovexPushEnabled = false;
    s.tovexCsvEnabled = false;
    f.pop->setSettings(s);
    ASSERT_EQ(f.start("quiet").body, envelope(0, ""));
    EXPECT_NE(f.stop("quiet").body, "{}");
    // The quiet item added no line to the total file.
    EXPECT_EQ(f.csv("pop_total").size(), 1u);
    s = f.settings();
    s.tovexCsvEnabled = false;
    f.pop->setSettings(s);
    ASSERT_EQ(f.start("loud").body, envelope(0, ""));
    // The receiver holds exactly one body, so the quiet item was never pushed.
    const std::string report = f.stop("loud").body;
    ASSERT_TRUE(f.receiver.waitForRequests(1));
    const auto bodies = f.receiver.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], report);
}

// A stop whose CSV write fails is answered with an error and keeps the item, so a second stop can
// still report it.
TEST(ProofOfPlayThreads, CsvFailureKeepsTheItemOpenForAnotherStop) {
    PopFixture f;
    ASSERT_EQ(f.start("ad-3").body, envelope(0, ""));
    // The next day's files cannot be opened: the directory has become a plain file.
    std::filesystem::remove_all(f.csvDir.path());
    std::ofstream(f.csvDir.path()) << "in the way";
    // The CSV date moves a day ahead, so the stop must open a new file in the path, which is now a
    // file.
    f.dateShiftHours = 24;
    const auto failed = parseObject(f.stop("ad-3").body);
    EXPECT_EQ(failed->getValue<int>("error_code"), 1400);
    EXPECT_NE(failed->getValue<std::string>("description").find("Cannot open csv file"), std::string::npos);

    // The directory is back, so the second stop writes and reports.
    std::filesystem::remove(f.csvDir.path());
    std::filesystem::create_directory(f.csvDir.path());
    const auto report = parseObject(f.stop("ad-3").body);
    EXPECT_EQ(report->getValue<std::string>("content_id"), "ad-3");
    EXPECT_EQ(f.csv("pop_total").size(), 2u);
    ASSERT_TRUE(f.receiver.waitForRequests(1));
    // One push only: the failed stop pushed nothing.
    EXPECT_EQ(f.receiver.requests().size(), 1u);
}

// Three clients open and close ten items each while another thread feeds frames without pause.
TEST(ProofOfPlayThreads, ItemsOpenAndCloseWhileFramesAreFed) {
    PopFixture f;
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        while (!done) f.pop->newDetections(scriptedTrack(1, std::chrono::system_clock::now(), milliseconds(1500)));
    });
    std::vector<std::thread> clients;
    std::atomic<int> reports{0};
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 10; ++i) {
                const std::string id = std::to_string(c) + "-" + std::to_string(i);
                // A refused start is skipped; the count below expects none.
                if (f.start(id).body != envelope(0, "")) continue;
                if (parseObject(f.stop(id).body)->getValue<std::string>("content_id") == id) ++reports;
            }
        });
    }
    for (auto& client : clients) client.join();
    done = true;
    feeder.join();
    EXPECT_EQ(reports.load(), 30);
    // The header plus one total line per report, 30 + 1.
    EXPECT_EQ(f.csv("pop_total").size(), 31u);
}

// A request and a response that run a handler without a network. The response's sending
// fails as it would once the client has hung up.
class BodyRequest : public Poco::Net::HTTPServerRequest {
public:
    // Lets a handler be called directly, with the body taken from a string instead of a socket.
    explicit BodyRequest(const std::string& body) : mBody(body) {}
    std::istream& stream() override { return mBody; }
    const Poco::Net::SocketAddress& clientAddress() const override { return mAddress; }
    const Poco::Net::SocketAddress& serverAddress() const override { return mAddress; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *mParams; }
    // The handler under test gets its response as a separate argument.
    Poco::Net::HTTPServerResponse& response() const override { throw std::logic_error("not used"); }
    bool secure() const override { return false; }

private:
    std::istringstream mBody;
    Poco::Net::SocketAddress mAddress;
    // Default parameters, held by Poco's reference-counted pointer.
    Poco::Net::HTTPServerParams::Ptr mParams = new Poco::Net::HTTPServerParams;
};

// Every way of sending throws the exception a reset connection raises, so a handler sees a client
// that has already gone.
class HungUpResponse : public Poco::Net::HTTPServerResponse {
public:
    void sendContinue() override { fail(); }
    std::ostream& send() override { fail(); }
    void sendFile(const std::string&, const std::string&) override { fail(); }
    void sendBuffer(const void*, std::size_t) override { fail(); }
    void redirect(const std::string&, HTTPStatus) override { fail(); }
    void requireAuthentication(const std::string&) override { fail(); }
    // Reports nothing sent yet, so the handler goes on to send and meets the failure.
    bool sent() const override { return false; }

private:
    [[noreturn]] static void fail() { throw Poco::Net::ConnectionResetException("client hung up"); }
};

// The stop handler pushes the report even though sending its own answer throws.
TEST(ProofOfPlayThreads, ReportIsPushedEvenWhenItsClientHangsUp) {
    PopFixture f;
    ASSERT_EQ(f.start("ad-2").body, envelope(0, ""));
    f.pop->newDetections(scriptedTrack(1, std::chrono::system_clock::now(), milliseconds(2000)));
    BodyRequest request(stopBody("ad-2"));
    HungUpResponse response;
    // The exception leaves the handler; the push must already have happened.
    EXPECT_THROW(f.pop->getPopStopHandler()(request, response), Poco::Net::ConnectionResetException);
    ASSERT_TRUE(f.receiver.waitForRequests(1));
    const auto report = parseObject(f.receiver.bodies().front());
    EXPECT_EQ(report->getValue<std::string>("content_id"), "ad-2");
    EXPECT_EQ(report->getValue<int>("ots"), 1);
}

// The source fails and comes back on another thread while items are started: an answer is
// a start or a refusal that names the error, never a refusal with the code of success.
TEST(ProofOfPlayThreads, RefusalsNameTheErrorWhileTheSourceComesAndGoes) {
    // Another thread flips the video source between failed and working as fast as it can while 300
    // items start.
    PopFixture f;
    std::atomic<bool> done{false};
    std::thread source([&] {
        // ok starts false and flips after each call.
        for (bool ok = false; !done; ok = !ok) f.status->setVideoSourceStatus(ok, false);
    });
    for (int i = 0; i < 300; ++i) {
        const auto answer = f.start("spot-" + std::to_string(i));
        // Either a plain success or the 1103 source error, never a refusal carrying code 0.
        if (answer.status == 200)
            EXPECT_EQ(answer.body, envelope(0, ""));
        else
            EXPECT_EQ(answer.body, envelope(1103, "Video source error")) << answer.status;
    }
    done = true;
    source.join();
}

}  // namespace
