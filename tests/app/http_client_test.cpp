/*
 * Exercises the hx::http POST client against a local HttpReceiver whose Mode decides how it
 * answers: a chosen status, a dropped or hung connection, a delayed or trickled answer, or TLS
 * with a test certificate. Successful posts are checked through post's return value and the
 * requests the receiver recorded. Failures go through postFailure, which hands back the PostError
 * so its status, retryable flag and message can be compared. Receivers are built inside each test,
 * so recorded requests never carry over from one test to the next.
 */
#include <gtest/gtest.h>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "hx_http.h"
#include "support/http_receiver.h"
#include "support/temp_dir.h"

namespace {

using lmtest::HttpReceiver;
using Mode = HttpReceiver::Mode;

// Runs post() and hands back its failure; fails the test when it succeeds.
hx::http::PostError postFailure(const std::string& url, Poco::Timespan timeout = Poco::Timespan(10, 0)) {
    // The body is always "{}" because only the failure matters here; Timespan(10, 0) is ten
    // seconds and zero microseconds.
    try {
        hx::http::post(url, "{}", timeout);
    } catch (const hx::http::PostError& e) {
        return e;
    }
    ADD_FAILURE() << "post to " << url << " succeeded";
    // Returning a dummy lets the caller's field checks run on. Status -1 is not among the statuses
    // these tests expect, so those checks fail as well rather than pass by chance.
    return hx::http::PostError("", -1, false);
}

TEST(HttpPost, SendsJsonAndReturnsTheAnswer) {
    HttpReceiver receiver;
    receiver.setAnswer("thanks");
    // The raw-string JSON body must reach the receiver byte for byte, and the receiver's answer
    // text comes back as post's return value.
    EXPECT_EQ(hx::http::post(receiver.url("/push"), R"({"a":1})"), "thanks");
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].uri, "/push");
    EXPECT_EQ(requests[0].contentType, "application/json");
    EXPECT_EQ(requests[0].body, R"({"a":1})");
}

TEST(HttpPost, RequestTargetIsSlashForNoPathAndKeepsTheQuery) {
    HttpReceiver receiver;
    // Built by hand rather than through receiver.url(), so the URL ends right after the port with
    // no path at all.
    const std::string base = "http://127.0.0.1:" + std::to_string(receiver.port());
    hx::http::post(base, "{}");
    hx::http::post(base + "/in?device=7&x=a%20b", "{}");
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].uri, "/");
    // The query, percent-escape included, is expected exactly as given rather than decoded.
    EXPECT_EQ(requests[1].uri, "/in?device=7&x=a%20b");
}

TEST(HttpPost, AnyTwoHundredIsSuccessOthersFailWithStatusAndReason) {
    const struct {
        Mode mode;
        bool success;
        int status;
        bool retryable;
        std::string reason;
    } cases[] = {
        {Mode::ANSWER_200, true, 200, false, ""},
        {Mode::ANSWER_201, true, 201, false, ""},
        {Mode::ANSWER_204, true, 204, false, ""},
        {Mode::ANSWER_307, false, 307, false, "307 - Temporary Redirect"},
        {Mode::ANSWER_404, false, 404, false, "404 - Not Found"},
        // The receiver is busy, not refusing the document: later it can take it.
        {Mode::ANSWER_408, false, 408, true, "408 - Request Time-out"},
        {Mode::ANSWER_429, false, 429, true, "429 - Too Many Requests"},
        {Mode::ANSWER_500, false, 500, true, "500 - Internal Server Error"},
    };
    // A fresh receiver per case makes requests().size() count only that case's post, so a failing
    // status, 307 included, led to no second request to it.
    for (const auto& c : cases) {
        HttpReceiver receiver(c.mode);
        const std::string url = receiver.url("/doc");
        if (c.success) {
            EXPECT_NO_THROW(hx::http::post(url, "{}")) << c.status;
            continue;
        }
        const auto failure = postFailure(url);
        EXPECT_EQ(failure.status(), c.status);
        EXPECT_EQ(failure.retryable(), c.retryable) << c.status;
        // The message layout is fixed: the URL, then the exception text ending in "Status : " with
        // code and reason, e.g. "Status : 404 - Not Found".
        EXPECT_EQ(std::string(failure.what()),
                  "HTTP POST to " + url + " failure, Exception - Http request failed. Status : " + c.reason);
        EXPECT_EQ(receiver.requests().size(), 1u);
    }
}

TEST(HttpPost, NoAnswerIsARetryableFailureNamingTheUrl) {
    HttpReceiver dropping(Mode::DROP);
    // Two ways of getting no answer at all: a port from refusedPort and a receiver in DROP mode.
    // Both must give status 0 and be retryable.
    const std::string refused = "http://127.0.0.1:" + std::to_string(lmtest::refusedPort()) + "/x";
    for (const std::string& url : {refused, dropping.url("/x")}) {
        const auto failure = postFailure(url);
        EXPECT_EQ(failure.status(), 0) << url;
        EXPECT_TRUE(failure.retryable()) << url;
        // rfind(prefix, 0) == 0 only checks that the message starts with the prefix; the rest is
        // the network error's own text.
        EXPECT_EQ(std::string(failure.what()).rfind("HTTP POST to " + url + " failure, ", 0), 0u) << failure.what();
    }
}

TEST(HttpPost, ServerThatNeverAnswersTimesOut) {
    HttpReceiver receiver(Mode::HANG);
    // Timespan(0, 300'000) is zero seconds and 300000 microseconds, i.e. 300 ms, so the HANG
    // receiver is given up on quickly.
    const auto failure = postFailure(receiver.url(), Poco::Timespan(0, 300'000));
    EXPECT_EQ(failure.status(), 0);
    EXPECT_TRUE(failure.retryable());
    EXPECT_NE(std::string(failure.what()).find("Timeout"), std::string::npos) << failure.what();
}

// Each byte of the answer comes well within the time-out of one read; the attempt as a whole
// must still end at the time-out, or such a receiver holds a push queue for as long as it likes.
TEST(HttpPost, AnswerTrickledByteByByteEndsAtTheTimeOut) {
    lmtest::TempDir dir;
    const lmtest::TestCertificate certificate(dir);
    // Runs once with a null certificate (plain HTTP) and once with TLS, so the overall deadline is
    // checked on both transports.
    for (const lmtest::TestCertificate* tls : {static_cast<const lmtest::TestCertificate*>(nullptr), &certificate}) {
        HttpReceiver receiver(Mode::TRICKLE, tls);
        const auto failure = postFailure(receiver.url("/slow"), Poco::Timespan(0, 300'000));
        EXPECT_EQ(failure.status(), 0) << receiver.url();
        EXPECT_TRUE(failure.retryable()) << receiver.url();
        // The "300 ms" in the expected text is the 300'000 microsecond time-out passed above.
        EXPECT_NE(std::string(failure.what()).find("Timeout - Not done within 300 ms"), std::string::npos)
            << failure.what();
        EXPECT_EQ(receiver.requests().size(), 1u);
    }
}

TEST(HttpPost, SlowServerWithinTheTimeOutSucceeds) {
    HttpReceiver receiver(Mode::DELAY);
    // A 300 ms delay against a 5 s time-out leaves a wide margin, so the post should only fail if
    // the deadline is handled wrongly.
    receiver.setDelay(std::chrono::milliseconds(300));
    EXPECT_EQ(hx::http::post(receiver.url(), "{}", Poco::Timespan(5, 0)), "ok");
}

TEST(HttpPost, UnusableUrlIsAPermanentFailure) {
    // 99999 is above 65535, the largest TCP port, so this URL can never be turned into an address.
    const std::string url = "http://127.0.0.1:99999/in";
    const auto failure = postFailure(url);
    EXPECT_FALSE(failure.retryable());
    EXPECT_EQ(std::string(failure.what()),
              "HTTP POST to " + url + " failure, Bad URI syntax - bad or invalid port number: 99999");

    // An empty or relative URL (push switched on, URL not set) can never be delivered either.
    for (const std::string hostless : {"", "/data"}) {
        const auto noHost = postFailure(hostless);
        EXPECT_FALSE(noHost.retryable()) << hostless;
        EXPECT_EQ(std::string(noHost.what()),
                  "HTTP POST to " + hostless + " failure, Syntax error - URL without a host");
    }
}

TEST(HttpPost, AnswerIsBoundedNotTruncated) {
    HttpReceiver receiver;
    // Exactly MAX_ANSWER_BYTES is returned in full; one byte more turns the same post into a
    // failure rather than a shortened answer.
    receiver.setAnswer(std::string(hx::http::MAX_ANSWER_BYTES, 'a'));
    EXPECT_EQ(hx::http::post(receiver.url(), "{}").size(), hx::http::MAX_ANSWER_BYTES);

    receiver.setAnswer(std::string(hx::http::MAX_ANSWER_BYTES + 1, 'a'));
    const auto failure = postFailure(receiver.url());
    // The failure keeps status 200 because the receiver did accept the post.
    EXPECT_EQ(failure.status(), 200);
    EXPECT_FALSE(failure.retryable()) << "the document arrived; it must not be sent again";
}

TEST(HttpPost, HttpsToASelfSignedReceiver) {
    lmtest::TempDir dir;
    const lmtest::TestCertificate certificate(dir);
    HttpReceiver receiver(Mode::ANSWER_200, &certificate);
    EXPECT_EQ(hx::http::post(receiver.url("/secure?q=1"), R"({"s":true})"), "ok");
    ASSERT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(receiver.requests()[0].uri, "/secure?q=1");
    EXPECT_EQ(receiver.requests()[0].body, R"({"s":true})");

    // The receiver's certificate is not checked at all, not even its host name.
    const lmtest::TestCertificate elsewhere(dir, "elsewhere.example");
    HttpReceiver misnamed(Mode::ANSWER_200, &elsewhere);
    EXPECT_EQ(hx::http::post(misnamed.url("/"), "{}"), "ok");

    // Speaking TLS to a plain server is a failure without an answer.
    HttpReceiver plain;
    // An https URL aimed at the port of a plain-HTTP receiver.
    const auto failure = postFailure("https://127.0.0.1:" + std::to_string(plain.port()) + "/");
    EXPECT_EQ(failure.status(), 0);
}

TEST(HttpUri, Validity) {
    const struct {
        std::string uri;
        bool valid;
    } cases[] = {
        {"/status", true},
        {"http://127.0.0.1:8080/data/raw", true},
        {"http://host:99999/", false},
        {"http://host:12ab/", false},
    };
    // A bare path is accepted as well as a full URL; a port above 65535 and a non-numeric port are
    // both rejected.
    for (const auto& c : cases) EXPECT_EQ(hx::http::isUriValid(c.uri), c.valid) << c.uri;
}

}  // namespace
