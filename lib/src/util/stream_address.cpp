/*
 * Parses a stream URL into a host and port and checks whether a TCP connection to that address can
 * be made. streamAddressOf takes the scheme before "://" and strips user info, path, query and
 * fragment. It splits the host from the port, bracketed IPv6 included, and takes a missing port
 * from defaultPorts; an unknown scheme yields nothing. streamAddressAnswers resolves the host and
 * port with getaddrinfo and tries each address with connects until one succeeds. A URL without an
 * address is reported as answering.
 */
#include "util/stream_address.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

namespace lm::net {

namespace {

// The schemes whose streams come over TCP, with their ports. Only these are asked first: a
// UDP stream (udp://, srt://, rtp://) answers no connection however well it sends.
const std::map<std::string, std::string>& defaultPorts() {
    static const std::map<std::string, std::string> ports{
        {"http", "80"}, {"https", "443"}, {"rtsp", "554"}, {"rtsps", "322"}, {"rtmp", "1935"}};
    return ports;
}

// A non-blocking connection attempt, waited for at most `limit`.
bool connects(const addrinfo& address, std::chrono::milliseconds limit) {
    // The socket is non-blocking, so connect returns at once, usually with EINPROGRESS. poll then
    // waits up to limit for it to become writable, and SO_ERROR tells whether the connection
    // really succeeded. Any other error, a timeout or a failed poll gives false, and the socket is
    // closed on every path after it is created.
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) return false;
    bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd pending{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::poll(&pending, 1, static_cast<int>(limit.count())) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

}  // namespace

std::optional<StreamAddress> streamAddressOf(const std::string& url) {
    const std::size_t schemeEnd = url.find("://");
    // A space or '!' before the separator means the string is not taken as a URL.
    if (schemeEnd == std::string::npos || schemeEnd == 0 || url.find_first_of(" !") < schemeEnd) return std::nullopt;
    const std::string scheme = url.substr(0, schemeEnd);
    const std::size_t hostStart = schemeEnd + 3;
    // The authority ends at the first '/', '?' or '#', or at the string's end when there is none.
    // The last '@' ends the user info, so an '@' inside a password is dropped with it.
    std::string authority = url.substr(hostStart, url.find_first_of("/?#", hostStart) - hostStart);
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

    StreamAddress address;
    std::size_t portColon = std::string::npos;
    if (!authority.empty() && authority.front() == '[') {  // [IPv6]
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        address.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') portColon = close + 1;
    } else {
        portColon = authority.rfind(':');
        address.host = authority.substr(0, portColon);
    }
    if (portColon != std::string::npos) address.port = authority.substr(portColon + 1);
    const auto known = defaultPorts().find(scheme);
    if (known == defaultPorts().end()) return std::nullopt;
    if (address.port.empty()) address.port = known->second;
    if (address.host.empty()) return std::nullopt;
    return address;
}

bool streamAddressAnswers(const std::string& url, std::chrono::milliseconds limit) {
    const auto address = streamAddressOf(url);
    if (!address) return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address->host.c_str(), address->port.c_str(), &hints, &found) != 0) return false;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next)
        if (connects(*candidate, limit)) return true;
    return false;
}

}  // namespace lm::net
