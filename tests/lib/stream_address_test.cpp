#include "util/stream_address.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/http_file_server.h"

namespace {

using lm::net::streamAddressAnswers;
using lm::net::streamAddressOf;
using namespace std::chrono_literals;

TEST(StreamAddress, TheHostAndPortAUrlNames) {
    const struct {
        const char* url;
        const char* host;  // nullptr: no address
        const char* port;
    } cases[] = {
        {"rtsp://camera.local/live", "camera.local", "554"},
        {"rtsp://user:secret@10.0.0.7:8554/stream?tcp#x", "10.0.0.7", "8554"},
        {"http://127.0.0.1:8080", "127.0.0.1", "8080"},
        {"https://example.org/feed.mjpg", "example.org", "443"},
        {"rtsp://[fe80::1]:8554/a", "fe80::1", "8554"},
        {"rtsp://[fe80::1]/a", "fe80::1", "554"},
        // Over UDP, or not known to run over TCP: only opening can tell.
        {"udp://239.0.0.1", nullptr, nullptr},
        {"udp://239.0.0.1:5000", nullptr, nullptr},
        {"srt://10.0.0.2:9000", nullptr, nullptr},
        {"rtp://10.0.0.2:5004", nullptr, nullptr},
        {"videotestsrc ! appsink", nullptr, nullptr},
        {"souphttpsrc location=http://127.0.0.1:80/x ! jpegdec ! appsink", nullptr, nullptr},
        {"http:///nohost", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto address = streamAddressOf(c.url);
        ASSERT_EQ(address.has_value(), c.host != nullptr);
        if (!address) continue;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
    }
}

TEST(StreamAddress, AnswersOnlyWhereSomethingListens) {
    lmtest::HttpFileServer server("body");
    server.start();
    const std::string listening = server.url("/stream");
    EXPECT_TRUE(streamAddressAnswers(listening, 2s));
    server.stop();
    EXPECT_FALSE(streamAddressAnswers(listening, 2s));
    EXPECT_FALSE(streamAddressAnswers("rtsp://no-such-host.invalid/live", 2s));
    // A pipeline names no address, and a UDP stream's port takes no connection: only
    // opening them can tell.
    EXPECT_TRUE(streamAddressAnswers("videotestsrc ! appsink", 2s));
    EXPECT_TRUE(streamAddressAnswers("udp://127.0.0.1:" + std::to_string(server.port()), 2s));
}

}  // namespace
