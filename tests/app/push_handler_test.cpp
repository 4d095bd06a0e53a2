/*
 * Exercises PushHandler, a queue whose worker posts each message as JSON to a URL, against an
 * HttpReceiver whose mode decides how it answers: success, server errors, refusals, delays, hangs,
 * trickles, cut connections or not listening. Tests queue documents, change the receiver's mode
 * midway and then check which bodies arrived, in what order, with which Idempotency-Key, and which
 * log lines appeared. Retry behaviour comes from PushRetryPolicy, and the constructor's third
 * argument decides whether waiting documents are still sent when the queue is destroyed. Most
 * tests destroy the queue in an inner block so that exit and the log can be checked afterwards.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hx_push_handler.h"
#include "support/http_receiver.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using lmtest::HttpReceiver;
using Mode = HttpReceiver::Mode;

// Decimal strings from `from` up to but not including `to`; numbered(52, 151) gives "52" to "150",
// 99 strings.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
    return out;
}

// Waits until the log holds a line containing `part`.
bool waitForLog(const lmtest::LogCapture& log, const std::string& part) {
    // Polls 400 times 25 ms, about ten seconds, before giving up.
    for (int i = 0; i < 400; ++i) {
        if (log.countContaining(part) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// All tests of the queue run under ThreadSanitizer: each one has a producer and the worker.

TEST(PushHandlerThreads, DeliversInOrderAsJson) {
    // 30 documents arrive in queue order, each as JSON with its own non-empty key.
    HttpReceiver receiver;
    hx::PushHandler queue(true, receiver.url("/raw"), false);
    for (const auto& m : numbered(0, 30)) queue.newMessage(m);
    ASSERT_TRUE(receiver.waitForRequests(30));
    EXPECT_EQ(receiver.bodies(), numbered(0, 30));
    std::set<std::string> keys;
    for (const auto& r : receiver.requests()) {
        EXPECT_EQ(r.uri, "/raw");
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_FALSE(r.idempotencyKey.empty());
        keys.insert(r.idempotencyKey);
    }
    // Distinct keys: a key is per document, not per queue.
    EXPECT_EQ(keys.size(), 30u) << "one key per document";
}

// The same delivery over TLS, with a certificate written into a temporary directory.
TEST(PushHandlerThreads, DeliversOverHttps) {
    lmtest::TempDir dir;
    const lmtest::TestCertificate certificate(dir);
    HttpReceiver receiver(Mode::ANSWER_200, &certificate);
    hx::PushHandler queue(true, receiver.url("/secure"), false);
    for (const auto& m : numbered(0, 5)) queue.newMessage(m);
    ASSERT_TRUE(receiver.waitForRequests(5));
    EXPECT_EQ(receiver.bodies(), numbered(0, 5));
}

// While "0" is held for 500 ms, 150 documents arrive behind it and the oldest are dropped to keep
// the bound.
TEST(PushHandlerThreads, BoundKeepsTheNewestAndReportsTheDropsOnce) {
    lmtest::LogCapture log;
    HttpReceiver receiver(Mode::DELAY);
    receiver.setDelay(std::chrono::milliseconds(500));
    hx::PushHandler queue(true, receiver.url(), false);
    queue.newMessage("0");
    ASSERT_TRUE(receiver.waitForRequests(1));  // "0" is in flight; the rest wait behind it
    for (const auto& m : numbered(1, 151)) queue.newMessage(m);
    receiver.setMode(Mode::ANSWER_200);
    // Releasing the receiver lets the in-flight one and the full queue through.
    ASSERT_TRUE(receiver.waitForRequests(1 + hx::PushHandler::MAX_MESSAGES));

    std::vector<std::string> expected{"0"};
    // "1" to "51" were dropped, so "52" to "150" follow "0".
    for (const auto& m : numbered(52, 151)) expected.push_back(m);
    EXPECT_EQ(receiver.bodies(), expected);

    // The streak of drops ends with the next document that finds room.
    queue.newMessage("after");
    // Once "after" finds room the streak of drops is over and its single summary line has been
    // written.
    ASSERT_TRUE(receiver.waitForRequests(expected.size() + 1));
    EXPECT_EQ(log.countContaining("dropped"), 1u);
    // Exactly the 51 dropped documents in one line.
    EXPECT_EQ(log.count("Push queue for " + receiver.url() + " was full: dropped 51 oldest message(s)"), 1u)
        << ::testing::PrintToString(log.texts());
}

// A failing document logs the start of its failure streak once; a summary follows only from the
// third failure on.
TEST(PushHandlerThreads, FailureStreakLogsItsStartAndASummaryFromThreeOn) {
    const struct {
        int failures;
        std::size_t summaries;
    } cases[] = {{2, 0}, {3, 1}};
    for (const auto& c : cases) {
        lmtest::LogCapture log;
        HttpReceiver receiver(Mode::ANSWER_500);
        const std::string url = receiver.url("/agg");
        {
            hx::PushRetryPolicy retry;
            // Pauses fixed at 500 ms, which leaves the test time to switch the receiver between
            // attempts.
            retry.firstPause = retry.longestPause = std::chrono::milliseconds(500);
            hx::PushHandler queue(true, url, false, retry);
            queue.newMessage("doc");
            // Waits for the failures of this case, then lets the next attempt succeed.
            ASSERT_TRUE(receiver.waitForRequests(static_cast<std::size_t>(c.failures)));
            // Attempts are half a second apart: time enough to switch.
            receiver.setMode(Mode::ANSWER_200);
            ASSERT_TRUE(receiver.waitForRequests(static_cast<std::size_t>(c.failures) + 1));
        }
        EXPECT_EQ(receiver.bodies(), std::vector<std::string>(static_cast<std::size_t>(c.failures) + 1, "doc"))
            << "the document is retried until it is taken";
        const auto requests = receiver.requests();
        // Every retry of the document carries the key of its first attempt.
        for (const auto& r : requests) EXPECT_EQ(r.idempotencyKey, requests.front().idempotencyKey);
        EXPECT_EQ(log.count("Failed pushing message to " + url), 1u);
        EXPECT_EQ(log.count("Failed pushing 2 message(s) to " + url), c.summaries) << c.failures;
        // Nothing else is logged, and the success after the streak writes no line.
        EXPECT_EQ(log.lines().size(), 1 + c.summaries);
    }
}

// A 404 or a 307 drops the document at once: each body arrives once, and c goes out after the
// switch.
TEST(PushHandlerThreads, RefusedDocumentIsDroppedNotRetried) {
    for (const Mode refusal : {Mode::ANSWER_404, Mode::ANSWER_307}) {
        lmtest::LogCapture log;
        HttpReceiver receiver(refusal);
        hx::PushHandler queue(true, receiver.url(), false);
        queue.newMessage("a");
        queue.newMessage("b");
        ASSERT_TRUE(receiver.waitForRequests(2));
        receiver.setMode(Mode::ANSWER_200);
        queue.newMessage("c");
        ASSERT_TRUE(receiver.waitForRequests(3));
        EXPECT_EQ(receiver.bodies(), (std::vector<std::string>{"a", "b", "c"}));
        // One drop line for each of a and b.
        EXPECT_EQ(log.countContaining("Dropped message that cannot be delivered to " + receiver.url()), 2u);
    }
}

// A 2 MiB answer body does not make a taken document fail: no retry, nothing logged.
TEST(PushHandlerThreads, DocumentTakenWithAnOversizedAnswerCountsAsSent) {
    lmtest::LogCapture log;
    HttpReceiver receiver;
    receiver.setAnswer(std::string(2 * 1024 * 1024, 'a'));
    {
        hx::PushHandler queue(true, receiver.url(), false);
        queue.newMessage("a");
        ASSERT_TRUE(receiver.waitForRequests(1));
        receiver.setAnswer("ok");
        queue.newMessage("b");
        ASSERT_TRUE(receiver.waitForRequests(2));
    }
    EXPECT_EQ(receiver.bodies(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.texts());
}

TEST(PushHandlerThreads, UrlWithoutHostDropsEachDocumentWithAWarning) {
    lmtest::LogCapture log;
    {
        // An empty URL has no host: every document is dropped as undeliverable instead of being
        // retried.
        hx::PushHandler queue(true, "", false);
        queue.newMessage("a");
        queue.newMessage("b");
        ASSERT_TRUE(waitForLog(log, "Dropped message"));
        // Waits up to about two seconds for the second drop before the queue is destroyed.
        for (int i = 0; i < 200 && log.countContaining("Dropped message") < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The URL part of the line is empty, hence ": " right after "to".
    EXPECT_EQ(log.countContaining("Dropped message that cannot be delivered to : "), 2u);
    EXPECT_EQ(log.countContaining("Failed pushing"), 0u) << "not an outage";
}

// With enough attempts a three-second outage only delays: all 40 arrive once and in order.
TEST(PushHandlerThreads, OutageDelaysButLosesNothing) {
    lmtest::LogCapture log;
    HttpReceiver receiver;
    hx::PushRetryPolicy patient;  // retries that outlast the outage
    patient.maxAttempts = 1000;
    patient.firstPause = std::chrono::milliseconds(50);
    patient.longestPause = std::chrono::milliseconds(200);
    hx::PushHandler queue(true, receiver.url("/people"), false, patient);
    for (const auto& m : numbered(0, 5)) queue.newMessage(m);
    ASSERT_TRUE(receiver.waitForRequests(5));

    // The receiver stops listening; documents 5 to 39 wait.
    receiver.stop();
    for (const auto& m : numbered(5, 40)) queue.newMessage(m);
    ASSERT_TRUE(waitForLog(log, "Failed pushing message to"));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // several retries fail meanwhile
    receiver.start();

    // The 100 ms pause below gives duplicates time to arrive before the bodies are compared.
    ASSERT_TRUE(receiver.waitForRequests(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(receiver.bodies(), numbered(0, 40)) << "each document once, in order";
    // One line for the start of the outage and one summary, however many retries failed.
    EXPECT_EQ(log.count("Failed pushing message to " + receiver.url("/people")), 1u);
    EXPECT_EQ(log.countContaining("message(s) to " + receiver.url("/people")), 1u);
}

// A document that keeps failing is dropped after its attempts, with its key in the log, and
// the documents behind it go out once the receiver is well again; a document that arrives
// more than once arrives with the same key every time.
TEST(PushHandlerThreads, EveryFailureKindEndsInDeliveryOrADropNamingTheKey) {
    // Each way of failing is checked with three documents: the first uses up its attempts and is
    // dropped, and the other two go out once the receiver recovers.
    const struct {
        const char* what;
        Mode failing;  // ANSWER_200 here: the receiver is not listening at all
    } cases[] = {
        {"outage", Mode::ANSWER_200},
        {"server error", Mode::ANSWER_500},
        {"too many requests", Mode::ANSWER_429},
        {"request timed out", Mode::ANSWER_408},
        {"no answer", Mode::HANG},
        {"answer a byte at a time", Mode::TRICKLE},
        {"connection cut", Mode::DROP},
    };
    // Three attempts with pauses of 100 then 200 ms; 300 ms per attempt limits the hanging and
    // trickling modes.
    hx::PushRetryPolicy retry;
    retry.maxAttempts = 3;
    retry.firstPause = std::chrono::milliseconds(100);
    retry.longestPause = std::chrono::milliseconds(200);
    retry.attemptTimeout = std::chrono::milliseconds(300);
    for (const auto& c : cases) {
        lmtest::LogCapture log;
        HttpReceiver receiver(c.failing);
        const bool outage = c.failing == Mode::ANSWER_200;
        // A stopped receiver: connections fail before any body reaches it.
        if (outage) receiver.stop();
        const std::string url = receiver.url("/docs");
        hx::PushHandler queue(true, url, false, retry);
        const auto start = std::chrono::steady_clock::now();
        for (const char* body : {"first", "second", "third"}) queue.newMessage(body);
        ASSERT_TRUE(waitForLog(log, "Dropped message after 3 attempts to " + url)) << c.what;
        // Two pauses come before the third attempt, so at least 100 + 200 ms pass before the drop.
        EXPECT_GE(std::chrono::steady_clock::now() - start, retry.firstPause + retry.longestPause)
            << c.what << ": the pauses between attempts double";
        if (outage)
            receiver.start();
        else
            receiver.setMode(Mode::ANSWER_200);
        // During an outage first never arrives, so two bodies are expected; otherwise first's
        // three attempts plus second and third make five.
        for (int i = 0; i < 400 && receiver.bodies().size() < (outage ? 2u : 5u); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        std::map<std::string, std::set<std::string>> keysOf;
        std::map<std::string, int> attemptsOf;
        for (const auto& r : receiver.requests()) {
            keysOf[r.body].insert(r.idempotencyKey);
            ++attemptsOf[r.body];
        }
        // Each later document arrives once with one key, whatever happened to the one in front of
        // it.
        for (const char* body : {"second", "third"}) {
            ASSERT_EQ(keysOf[body].size(), 1u) << c.what << ": " << body << " arrives, always with one key";
            EXPECT_FALSE(keysOf[body].begin()->empty());
        }
        EXPECT_NE(*keysOf["second"].begin(), *keysOf["third"].begin()) << c.what;
        EXPECT_EQ(log.countContaining("Dropped message"), 1u) << c.what << ::testing::PrintToString(log.texts());
        // Only when the receiver saw first does the test know its key and can find that key in the
        // drop line.
        if (!outage) {
            EXPECT_EQ(attemptsOf["first"], 3) << c.what;
            ASSERT_EQ(keysOf["first"].size(), 1u) << c.what;
            EXPECT_EQ(log.countContaining("(Idempotency-Key " + *keysOf["first"].begin() + ")"), 1u) << c.what;
        }
    }
}

// A disabled queue drops what it is given; after setSettings it sends to the new URL only.
TEST(PushHandlerThreads, DisabledQueueIgnoresDocumentsUntilEnabled) {
    HttpReceiver first;
    HttpReceiver second;
    hx::PushHandler queue(false, first.url(), false);
    queue.newMessage("ignored");
    // Enables the queue and points it at the second receiver.
    queue.setSettings(true, second.url("/new"));
    queue.newMessage("kept");
    ASSERT_TRUE(second.waitForRequests(1));
    EXPECT_EQ(second.bodies(), std::vector<std::string>{"kept"});
    // "ignored" was never kept for later.
    EXPECT_TRUE(first.requests().empty());
}

// At exit a queue that keeps its documents sends all that wait until the first failure.
TEST(PushHandlerThreads, ExitSendsWaitingDocumentsUntilTheFirstFailure) {
    // At exit "a" is in flight and "b" and "c" wait: the flag and the receiver's answer decide how
    // far the queue gets.
    const struct {
        bool sendLastOnExit;
        Mode modeAtExit;
        std::vector<std::string> arrived;
        std::string discardLine;  // empty: nothing discarded
    } cases[] = {
        {true, Mode::ANSWER_200, {"a", "b", "c"}, ""},
        {true, Mode::ANSWER_500, {"a", "b"}, "Discarded 2 waiting message(s) for {} at exit"},
        {false, Mode::ANSWER_200, {"a"}, "Discarded 2 waiting message(s) for {} at exit"},
    };
    // In the failing case b reaches the receiver, is answered 500 and counts as discarded with c.
    for (const auto& c : cases) {
        lmtest::LogCapture log;
        HttpReceiver receiver(Mode::DELAY);
        receiver.setDelay(std::chrono::milliseconds(300));
        const std::string url = receiver.url("/exit");
        {
            hx::PushHandler queue(true, url, c.sendLastOnExit);
            queue.newMessage("a");
            ASSERT_TRUE(receiver.waitForRequests(1));  // "a" in flight
            queue.newMessage("b");
            queue.newMessage("c");
            receiver.setMode(c.modeAtExit);
        }
        // Checked after the inner block, once the queue has been destroyed.
        EXPECT_EQ(receiver.bodies(), c.arrived);
        if (c.discardLine.empty()) {
            EXPECT_EQ(log.countContaining("Discarded"), 0u);
        } else {
            // The line's {} takes the URL; fmt::runtime lets a format string that is not a literal
            // be used.
            EXPECT_EQ(log.count(fmt::format(fmt::runtime(c.discardLine), url)), 1u);
        }
        // Only a failed send at exit logs a last-message failure.
        EXPECT_EQ(log.count("Failed pushing last message to " + url), c.modeAtExit == Mode::ANSWER_500 ? 1u : 0u);
    }
}

// A receiver that takes every document, but slowly, must not hold up the program's exit for
// one attempt per waiting document: what is not out within one attempt's time is discarded,
// and the log says how much.
TEST(PushHandlerThreads, ExitToASlowReceiverEndsWithinOneAttemptsTime) {
    // With 300 ms per answer and 1000 ms for an attempt, only a few of the 20 waiting documents
    // can go out at exit.
    lmtest::LogCapture log;
    HttpReceiver receiver(Mode::DELAY);
    receiver.setDelay(std::chrono::milliseconds(300));
    hx::PushRetryPolicy retry;
    // This attempt time also limits the whole flush at exit.
    retry.attemptTimeout = std::chrono::milliseconds(1000);
    const std::string url = receiver.url("/exit");
    constexpr int WAITING = 20;
    {
        hx::PushHandler queue(true, url, true, retry);
        queue.newMessage("first");
        ASSERT_TRUE(receiver.waitForRequests(1));  // in flight: the rest waits
        for (const auto& m : numbered(0, WAITING)) queue.newMessage(m);
    }
    std::vector<std::string> arrived = receiver.bodies();
    ASSERT_FALSE(arrived.empty());
    arrived.erase(arrived.begin());
    // Some must be discarded, or exit waited for all 20.
    ASSERT_LT(arrived.size(), static_cast<std::size_t>(WAITING)) << "every waiting document was sent";
    EXPECT_EQ(arrived, numbered(0, static_cast<int>(arrived.size()))) << "oldest first";
    EXPECT_EQ(log.countContaining("waiting message(s) for " + url + " at exit"), 1u)
        << ::testing::PrintToString(log.texts());
}

TEST(PushHandlerThreads, ExitDuringAnOutageTriesNothingMore) {
    lmtest::LogCapture log;
    // A port where the test expects the connection to be refused.
    const std::string url = "http://127.0.0.1:" + std::to_string(lmtest::refusedPort()) + "/";
    {
        hx::PushHandler queue(true, url, true);
        queue.newMessage("a");
        queue.newMessage("b");
        ASSERT_TRUE(waitForLog(log, "Failed pushing message to " + url));
    }
    // Once a send has failed, exit discards both a and b without another attempt.
    EXPECT_EQ(log.count("Discarded 2 waiting message(s) for " + url + " at exit"), 1u);
    EXPECT_EQ(log.countContaining("last message"), 0u);
}

// Four producers interleave freely, but each one's documents must arrive in its own order.
TEST(PushHandlerThreads, ManyProducersKeepEachOnesOrder) {
    HttpReceiver receiver;
    hx::PushHandler queue(true, receiver.url(), false);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < 20; ++i) queue.newMessage(std::to_string(p) + ":" + std::to_string(i));
        });
    for (auto& t : producers) t.join();
    ASSERT_TRUE(receiver.waitForRequests(80));
    int next[4] = {0, 0, 0, 0};
    for (const auto& body : receiver.bodies()) {
        // Bodies are "p:i": the first character gives the producer and substr(2) its counter.
        const int p = body[0] - '0';
        EXPECT_EQ(body.substr(2), std::to_string(next[p]++));
    }
}

// Destroying a queue that has nothing to send returns, even with sending at exit switched on.
TEST(PushHandlerThreads, DestroyingAnIdleQueueReturns) {
    auto queue = std::make_unique<hx::PushHandler>(true, "http://127.0.0.1:1/", true);
    queue.reset();
    SUCCEED();
}

}  // namespace
