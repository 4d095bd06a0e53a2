// The engine's control endpoints driven over loopback HTTP (and HTTPS): status, error code,
// description and headers of every answer, in the order a client would send them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <opencv2/core/ocl.hpp>

#include "hx_engine.h"
#include "support/api_envelope.h"
#include "support/http_receiver.h"
#include "support/settings_extremes.h"
#include "support/temp_dir.h"
#include "support/test_videos.h"
#include "support/video_file_settings.h"

// Table rows leave the trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;

using lmtest::envelope;

// Builds the exact text /status answers, spacing included; statusDocument(1103, "Video source
// error", false, false) gives {"engine_init_error" : { "error_code" : 1103, "description" : "Video
// source error" },"rtp_stream":false,"processing":false}. The description is pasted in as it is,
// so it must hold no quote or backslash.
std::string statusDocument(int code, const std::string& description, bool rtp, bool processing) {
    return "{\"engine_init_error\" : { \"error_code\" : " + std::to_string(code) + ", \"description\" : \"" +
           description + "\" }," + "\"rtp_stream\":" + (rtp ? "true" : "false") +
           ",\"processing\":" + (processing ? "true" : "false") + "}";
}

// One request and what its answer must be. An empty body pattern accepts any body.
struct Exchange {
    // Label shown in the failure trace together with the method and path.
    std::string what;
    std::string method;
    std::string path;
    std::string body;
    // Expected HTTP status; settings errors come back as 500 for /settings/set but as 200 for
    // /settings/store, so each row states its own.
    int status;
    std::string answer;         // the whole body, when `answerPattern` is empty
    std::string answerPattern;  // a regular expression the whole body must match
    // check() expects "*" in Access-Control-Allow-Origin when true and no such header when false;
    // rows for /, /start and /stop set it false.
    bool cors = true;           // the settings and status endpoints allow any origin
};

// Each test gets its own temporary directory and, in it, a 40-frame 25 fps video showing the face
// square, which every engine built from settings() reads.
class EngineControl : public ::testing::Test {
protected:
    EngineControl() {
        // OpenCL comes up on the main thread, not on an engine thread (whose alternate
        // signal stack from the OpenCL runtime AddressSanitizer cannot release).
        (void)cv::ocl::useOpenCL();
        // Written in the constructor so that the file exists before any test body builds an engine
        // pointed at mVideoPath.
        lmtest::writeSquaresVideo(mVideoPath, 40, 25.0, {lmtest::FACE_SQUARE});
    }

    // Fresh video-file settings for this fixture's video; the HTTP port in them is the one base()
    // builds URLs from.
    hx::Settings settings() const { return lmtest::videoFileSettings(mVideoPath); }

    static std::string base(const hx::Settings& s, const std::string& scheme = "http") {
        return scheme + "://127.0.0.1:" + std::to_string(s.httpInterfacePort);
    }

    // Sends one request and checks status, body, Content-Type and CORS header with EXPECT, so a
    // failing row is reported and the following rows still run.
    void check(const std::string& url, const Exchange& e) {
        SCOPED_TRACE(e.what + ": " + e.method + " " + e.path);
        const lmtest::HttpAnswer answer = lmtest::httpRequest(e.method, url + e.path, e.body);
        EXPECT_EQ(answer.status, e.status);
        // std::regex_match needs the pattern to cover the whole body, not just a part of it.
        if (e.answerPattern.empty())
            EXPECT_EQ(answer.body, e.answer);
        else
            EXPECT_TRUE(std::regex_match(answer.body, std::regex(e.answerPattern))) << answer.body;
        // Only the product root "/" answers text/html; every other path in these tables answers
        // JSON.
        const bool json = e.path != "/";
        EXPECT_EQ(answer.header("Content-Type"), json ? "application/json" : "text/html");
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), e.cors ? "*" : "");
    }

    lmtest::TempDir mDir;
    // Initialised from mDir, so it must stay declared after mDir: members are initialised in
    // declaration order.
    std::string mVideoPath = mDir.file("faces.avi");
};

// Rows run in order and each depends on the state the earlier ones leave: a run started or
// stopped, and a settings error pending from a bad set until a valid set clears it.
TEST_F(EngineControl, EveryEndpointAnswersItsTable) {
    const hx::Settings s = settings();
    hx::Engine engine(s, "127.0.0.1");
    const std::string url = base(s);

    // The getDefaults row expects default-constructed settings with only the networks path set to
    // "./networks".
    hx::Settings defaults;
    defaults.neuralNetworksPath = "./networks";
    const std::string stored = mDir.file("stored.json");
    const std::string missingDirectory = mDir.file("no-such-dir/settings.json");
    // A directory sitting at the path that the "store onto a directory" row uses as a file name.
    std::filesystem::create_directory(mDir.file("a-directory"));

    hx::Settings valid = settings();
    // The same port as the running server, so taking these settings leaves the HTTP interface at
    // url.
    valid.httpInterfacePort = s.httpInterfacePort;
    valid.instanceName = "replaced";
    // Settings text with maxNumFaces written as 123457; find() takes its first occurrence, so the
    // marker must appear nowhere else in the text.
    std::string pastSixtyFourBits = lmtest::settingsTextWith(valid, "maxNumFaces", 123457);
    // The 6 marker digits become 2^64, one past the largest unsigned 64-bit value, which the set
    // must refuse with 1101.
    pastSixtyFourBits.replace(pastSixtyFourBits.find("123457"), 6, "18446744073709551616");
    const std::string cutShort = mDir.file("cut-short");
    std::string missingKey = valid.settingsToJsonString(0);
    // 14 is the length of "\"instanceName\"" with its quotes; renaming the key leaves the text
    // without instanceName, which the expected message names.
    missingKey.replace(missingKey.find("\"instanceName\""), 14, "\"instanceNameX\"");

    // The "settings" row's expected text is taken from getSettings() when the table is built,
    // before any request, so it is the constructor's settings and not those set later.
    const std::vector<Exchange> table = {
        {"product", "GET", "/", "", 200, "Lumora-Harbix - 2.0.0", "", false},
        {"product to any method", "DELETE", "/", "", 200, "Lumora-Harbix - 2.0.0", "", false},
        {"stop while idle", "POST", "/stop", "", 500, envelope(1201, "Analysis not running"), "", false},
        // No source has been opened yet: the status handler starts with the source marked bad.
        {"status before any source", "GET", "/status", "", 200,
         statusDocument(1103, "Video source error", false, false)},
        {"start", "POST", "/start", "", 200, envelope(0, ""), "", false},
        {"start twice", "GET", "/start", "", 500, envelope(1200, "Analysis is already running"), "", false},
        {"status during a run", "GET", "/status", "", 200, statusDocument(0, "", false, true)},
        {"settings", "GET", "/settings/get", "", 200, engine.getSettings().settingsToJsonString(0)},
        {"defaults", "GET", "/settings/getDefaults", "", 200, defaults.settingsToJsonString(0)},
        {"stop", "POST", "/stop", "", 200, envelope(0, ""), "", false},
        {"stop twice", "POST", "/stop", "", 500, envelope(1201, "Analysis not running"), "", false},
        {"status after a run", "GET", "/status", "", 200, statusDocument(0, "", false, false)},
        {"store without path", "POST", "/settings/store", "{}", 200, envelope(1400, "Missing field in body")},
        {"store to a missing directory", "POST", "/settings/store", "{\"file_path\":\"" + missingDirectory + "\"}", 200,
         envelope(1400, "Error opening json file: " + missingDirectory)},
        {"store onto a directory", "POST", "/settings/store", "{\"file_path\":\"" + mDir.file("a-directory") + "\"}",
         200, envelope(1400, "Error opening json file: " + mDir.file("a-directory"))},
        {"store body not JSON", "POST", "/settings/store", "file_path", 200, "", R"(\{ "error_code" : 1400, .+\})"},
        // Written to any file, the name would end at the U+0000.
        {"store to a name holding U+0000", "POST", "/settings/store",
         "{\"file_path\":\"" + cutShort + "\\u0000.json\"}", 200, "", R"(\{ "error_code" : 1400, .+\})"},
        {"store", "POST", "/settings/store", "{\"file_path\":\"" + stored + "\"}", 200, envelope(0, "")},
        {"set with a body that is not JSON", "POST", "/settings/set", "{ not json", 500, "",
         R"(\{ "error_code" : 1101, "description" : ".+"\})"},
        {"a pending settings error is reported", "GET", "/status", "", 200, "",
         R"(\{"engine_init_error" : \{ "error_code" : 1101, .*"processing":false\})"},
        {"start refused while the settings are bad", "POST", "/start", "", 500, "", R"(\{ "error_code" : 1101, .+\})",
         false},
        {"set with a JSON array", "POST", "/settings/set", "[1, 2]", 500, "", R"(\{ "error_code" : 1101, .+\})"},
        {"set with a count past 64 bits", "POST", "/settings/set", pastSixtyFourBits, 500, "",
         R"(\{ "error_code" : 1101, .+\})"},
        {"set with a key missing", "POST", "/settings/set", missingKey, 500,
         envelope(1101, "Field missing in settings JSON object: instanceName")},
        {"set valid settings", "POST", "/settings/set", valid.settingsToJsonString(0), 200, envelope(0, "")},
        {"the error has gone", "GET", "/status", "", 200, statusDocument(0, "", false, false)},
    };
    // Every exchange goes to the same server in table order; nothing restarts the engine between
    // rows.
    for (const auto& exchange : table) check(url, exchange);

    // The stored file holds the settings the engine had then, and can be read back.
    hx::Settings reread;
    // Written by the "store" row, which came before any successful set, so it still holds the
    // fixture's video path.
    ASSERT_NO_THROW(reread.load(stored));
    EXPECT_EQ(reread.videoFilePath, mVideoPath);
    // The last row's valid set reached the engine itself, not only the /status answer.
    EXPECT_EQ(engine.getSettings().instanceName, "replaced");
    // Failed stores made nothing: neither the missing directory nor a file cut at the U+0000.
    EXPECT_FALSE(std::filesystem::exists(missingDirectory));
    EXPECT_FALSE(std::filesystem::exists(cutShort));
}

TEST_F(EngineControl, FailedStoreLeavesTheOldFileIntact) {
    const hx::Settings s = settings();
    hx::Engine engine(s, "127.0.0.1");
    const std::string target = mDir.file("keep.json");
    // A file with known content at a path where the store could write.
    std::ofstream(target) << "old content";
    // A directory that cannot be written to: the temporary file cannot be made beside it.
    const std::filesystem::path locked = mDir.path() / "locked";
    std::filesystem::create_directory(locked);
    const std::string lockedTarget = (locked / "keep.json").string();
    std::ofstream(lockedTarget) << "old content";
    // Read and search rights only: the existing file stays readable but no new entry can be made
    // in the directory.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Where access() still grants write, as for a privileged user, the permissions are not
    // enforced; owner rights are given back before skipping.
    if (::access(locked.c_str(), W_OK) == 0) {
        std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
        GTEST_SKIP() << "running with rights that ignore directory permissions";
    }
    const auto answer =
        lmtest::httpRequest("POST", base(s) + "/settings/store", "{\"file_path\":\"" + lockedTarget + "\"}");
    // Rights restored right after the request, before the answer and the file are checked.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    EXPECT_EQ(answer.status, 200);
    // A failed store answers HTTP 200 and carries 1400 in the body.
    EXPECT_EQ(answer.body, envelope(1400, "Error opening json file: " + lockedTarget));
    std::ifstream in(lockedTarget);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "old content");
}

// A change that one of the engine's parts refuses while taking it (the library, the CSV
// files, the HTTP server) leaves every part with the settings in force: none reports,
// serves, or stores the refused ones.
TEST_F(EngineControl, SettingsRefusedWhileAppliedLeaveTheSettingsInForce) {
    // Each refusal below starts from these settings and must leave them in force.
    const hx::Settings s = settings();
    hx::Engine engine(s, "127.0.0.1");
    const std::string url = base(s);
    const std::string inForce = engine.getSettings().settingsToJsonString(0);
    // Port 0 lets the system pick a free port; the socket keeps it bound until the test ends, so a
    // server asked to listen there cannot start.
    Poco::Net::ServerSocket busy(Poco::Net::SocketAddress("127.0.0.1", 0));
    // A run makes the source known to be good: the store's answer then tells only about it.
    ASSERT_EQ(lmtest::httpRequest("POST", url + "/start").body, envelope(0, ""));

    // One way to make a part refuse the settings, and the start of the description the refusal
    // must carry.
    struct Refusal {
        std::string what;
        std::function<void(hx::Settings&)> change;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {"networks that cannot be loaded", [&](hx::Settings& r) { r.neuralNetworksPath = mDir.file("no-networks"); },
         "Error opening file : " + mDir.file("no-networks") + "/"},
        {"a CSV directory under a missing one",
         [&](hx::Settings& r) {
             // Raw CSV output is switched on so the CSV part has to make its directory.
             r.rawCsvEnabled = true;
             r.rawCsvPath = mDir.file("missing/csv");
         },
         "filesystem error: cannot create directory"},
        {"a busy port", [&](hx::Settings& r) { r.httpInterfacePort = busy.address().port(); },
         "Cannot start HTTP server."},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        hx::Settings refused = s;
        // Name and raw pull changed as well, so any part that did take the refused settings shows
        // it: /settings/get would differ and /data/raw would not answer 404.
        refused.instanceName = "refused";
        refused.rawPullEnabled = true;
        refusal.change(refused);
        const auto answer = lmtest::httpRequest("POST", url + "/settings/set", refused.settingsToJsonString(0));
        EXPECT_EQ(answer.status, 500);
        // Only the start of the description is compared, e.g. "filesystem error: cannot create
        // directory" followed by whatever the library adds.
        EXPECT_NE(answer.body.find("\"error_code\" : 1101, \"description\" : \"" + refusal.message), std::string::npos)
            << answer.body;

        EXPECT_EQ(lmtest::httpRequest("GET", url + "/settings/get").body, inForce);
        EXPECT_EQ(lmtest::httpRequest("GET", url + "/data/raw").status, 404);
        const std::string stored = mDir.file("stored.json");
        EXPECT_EQ(lmtest::httpRequest("POST", url + "/settings/store", "{\"file_path\":\"" + stored + "\"}").status,
                  200);
        hx::Settings reread;
        ASSERT_NO_THROW(reread.load(stored));
        EXPECT_EQ(reread.settingsToJsonString(0), inForce);
        EXPECT_FALSE(std::filesystem::exists(mDir.file("missing")));
    }
    // The settings in force still run.
    EXPECT_EQ(lmtest::httpRequest("POST", url + "/settings/set", inForce).body, envelope(0, ""));
    // Code 0 means the run is not still going after the refusals and the set.
    EXPECT_EQ(lmtest::httpRequest("POST", url + "/start").body, envelope(0, ""));
}

TEST_F(EngineControl, StartWithASourceThatCannotBeOpened) {
    hx::Settings s = settings();
    // A path that is never written, so opening the source fails.
    s.videoFilePath = mDir.file("missing.avi");
    hx::Engine engine(s, "127.0.0.1");
    // Start answers 500 with 1103; status then reports the same code with processing false.
    check(base(s), {"start", "POST", "/start", "", 500, envelope(1103, "Video source error"), "", false});
    check(base(s), {"status", "GET", "/status", "", 200, statusDocument(1103, "Video source error", false, false)});
}

// The source fails and comes back while a control request is answered: the answer's HTTP
// status and its code tell the same.
TEST_F(EngineControl, AnswerStatusAndCodeAgreeWhileTheSourceComesAndGoes) {
    const hx::Settings s = settings();
    hx::Engine engine(s, "127.0.0.1");
    // Changed here as the engine's own threads change it.
    auto& status = const_cast<hx::StatusHandler&>(engine.getStatusHandler());
    std::atomic<bool> done{false};
    // Flips the source between bad and good as fast as it can until done, racing each store
    // answer.
    std::thread source([&] {
        for (bool ok = false; !done; ok = !ok) status.setVideoSourceStatus(ok, false);
    });
    const std::string store = "{\"file_path\":\"" + mDir.file("stored.json") + "\"}";
    // Each answer must be consistent: 500 with code 1103, any other status with code 0; a mix such
    // as 200 with 1103 fails.
    for (int i = 0; i < 200; ++i) {
        const auto answer = lmtest::httpRequest("POST", base(s) + "/settings/store", store);
        EXPECT_EQ(answer.body, answer.status == 500 ? envelope(1103, "Video source error") : envelope(0, ""))
            << answer.status;
    }
    // Stopped and joined before the engine goes out of scope, since the thread holds a reference
    // into the engine's status handler.
    done = true;
    source.join();
}

TEST_F(EngineControl, StatusEndpointFollowsTheStatusPullSwitch) {
    hx::Settings s = settings();
    s.statusPullEnabled = false;
    hx::Engine engine(s, "127.0.0.1");
    // With status pull off, /status answers 404 with an empty body.
    const auto off = lmtest::httpRequest("GET", base(s) + "/status");
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(off.body, "");

    hx::Settings on = s;
    on.statusPullEnabled = true;
    // Switching status pull on takes effect through /settings/set alone; the next /status answers.
    check(base(s), {"turn it on", "POST", "/settings/set", on.settingsToJsonString(0), 200, envelope(0, "")});
    check(base(s), {"status", "GET", "/status", "", 200, statusDocument(0, "", false, false)});
}

TEST_F(EngineControl, EndpointsOverTls) {
    // Key and certificate files in the temporary directory for the engine's TLS server.
    const lmtest::TestCertificate certificate(mDir);
    hx::Settings s = settings();
    s.httpInterfaceSsl = true;
    s.httpInterfaceSslKey = certificate.key;
    s.httpInterfaceSslCrt = certificate.cert;
    hx::Engine engine(s, "127.0.0.1");
    const std::string url = base(s, "https");
    const std::vector<Exchange> table = {
        {"product", "GET", "/", "", 200, "Lumora-Harbix - 2.0.0", "", false},
        {"start", "POST", "/start", "", 200, envelope(0, ""), "", false},
        {"status", "GET", "/status", "", 200, statusDocument(0, "", false, true)},
        {"stop", "POST", "/stop", "", 200, envelope(0, ""), "", false},
        {"rtp stop while stopped", "POST", "/rtp/stop", "", 200, envelope(1203, "RTP stream is already stopped"), "",
         false},
    };
    // The same expectations as over plain HTTP, including the CORS header.
    for (const auto& exchange : table) check(url, exchange);
}

TEST_F(EngineControl, ProductAnswersWhileAControlRequestHoldsTheLock) {
    const hx::Settings s = settings();
    hx::Engine engine(s, "127.0.0.1");
    // A settings change restarts a run: it holds the API lock for a while.
    ASSERT_EQ(lmtest::httpRequest("POST", base(s) + "/start").status, 200);
    // The set reuses the settings in force and runs while the product requests below are sent.
    std::thread slow(
        [&] { lmtest::httpRequest("POST", base(s) + "/settings/set", engine.getSettings().settingsToJsonString(0)); });
    // The root answers its product text while the set is still being handled.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lmtest::httpRequest("GET", base(s) + "/").body, "Lumora-Harbix - 2.0.0");
    slow.join();
    // Code 0 shows the set left a run going, which stop then ends.
    EXPECT_EQ(lmtest::httpRequest("POST", base(s) + "/stop").body, envelope(0, ""));
}

// A running engine takes every extreme value or refuses it with the settings error, and keeps
// answering and analysing either way.
TEST_F(EngineControl, EveryNumericSettingAtItsExtremesIsTakenOrRefused) {
    hx::Settings s = settings();
    // Current statistics switched on for this run of extreme values.
    s.currentStatsEnabled = true;
    hx::Engine engine(s, "127.0.0.1");
    const std::string url = base(s);
    // The fixture's settings as text, set again after every row.
    const std::string valid = s.settingsToJsonString(0);
    ASSERT_EQ(lmtest::httpRequest("POST", url + "/start").status, 200);

    for (const auto& row : lmtest::settingsExtremes()) {
        // Rows marked checkOnly are not sent to the running engine here.
        if (row.checkOnly) continue;
        SCOPED_TRACE(row.key + " = " + row.value.toString());
        const auto answer =
            lmtest::httpRequest("POST", url + "/settings/set", lmtest::settingsTextWith(s, row.key, row.value));
        // An empty message means the value must be taken; otherwise it is refused with 1101 and
        // that message.
        if (row.message.empty()) {
            EXPECT_EQ(answer.body, envelope(0, ""));
            // The run goes on with the new value for some frames.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(lmtest::httpRequest("GET", url + "/status").body, statusDocument(0, "", false, true));
        } else {
            EXPECT_EQ(answer.status, 500);
            EXPECT_EQ(answer.body, envelope(1101, row.message));
        }
        // Back to the valid settings so each row starts from the same state.
        ASSERT_EQ(lmtest::httpRequest("POST", url + "/settings/set", valid).body, envelope(0, ""));
        // Answer ignored: after a taken value the run may still be going, so start can answer
        // 1200.
        lmtest::httpRequest("POST", url + "/start");
        // Whichever way the row went, the engine must be analysing again.
        ASSERT_EQ(lmtest::httpRequest("GET", url + "/status").body, statusDocument(0, "", false, true));
    }
}

}  // namespace
