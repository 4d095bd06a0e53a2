#pragma once
// Whether a network stream's address answers, asked before the stream is opened again: a
// failed open through OpenCV's GStreamer back end leaves the pipeline's threads and memory
// behind, so a stream that is away for hours must not be opened every few seconds to learn
// that it still is.

#include <chrono>
#include <optional>
#include <string>

namespace lm::net {

struct StreamAddress {
    std::string host;
    std::string port;
};

// The host and port a stream URL names (scheme://[user@]host[:port][/...]), the port from
// the scheme when the URL gives none; empty for what names no such address: a capture
// pipeline, or a scheme that does not run over TCP or is not known to.
std::optional<StreamAddress> streamAddressOf(const std::string& url);

// Whether a TCP connection to the URL's address can be made within `limit` (for each of the
// host's addresses); true when the URL names no address, which only opening can tell.
bool streamAddressAnswers(const std::string& url, std::chrono::milliseconds limit);

}  // namespace lm::net
