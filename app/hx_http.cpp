#include "hx_http.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

namespace hx::http {

const char* const CIPHER_LIST = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

void initializeSsl() {
    static std::once_flag once;
    std::call_once(once, [] { Poco::Net::initializeSSL(); });
}

namespace {

// A client context per call, as documents go out rarely enough: no certificate of our own,
// and the receiver's certificate is not verified (receivers often use self-signed ones),
// but nothing older than TLS 1.2 is spoken.
Poco::Net::Context::Ptr clientContext() {
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                                             Poco::Net::Context::VERIFY_NONE, 9, false, CIPHER_LIST);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    return context;
}

// Connects as Poco's session would: each read and write limited to the time-out, and every
// write sent at once (the request's head and body go out in separate writes).
void connect(Poco::Net::StreamSocket& socket, const Poco::Net::SocketAddress& address, Poco::Timespan timeout) {
    socket.connect(address, timeout);
    socket.setReceiveTimeout(timeout);
    socket.setSendTimeout(timeout);
    socket.setNoDelay(true);
}

// A session whose socket is connected here rather than by Poco on the first request, so that
// the attempt's watch knows the socket before anything waits on the receiver. A TLS socket
// shakes hands on its first write, under that watch.
std::unique_ptr<Poco::Net::HTTPClientSession> openSession(const Poco::URI& uri, Poco::Timespan timeout) {
    const Poco::Net::SocketAddress address(uri.getHost(), uri.getPort());
    if (uri.getScheme() == "https") {
        initializeSsl();
        auto session = std::make_unique<Poco::Net::HTTPSClientSession>(Poco::Net::SecureStreamSocket(clientContext()));
        Poco::Net::SecureStreamSocket socket(session->socket());
        socket.setPeerHostName(uri.getHost());
        socket.setLazyHandshake(true);
        connect(socket, address, timeout);
        return session;
    }
    auto session = std::make_unique<Poco::Net::HTTPClientSession>(Poco::Net::StreamSocket());
    connect(session->socket(), address, timeout);
    return session;
}

// Ends an attempt that is not over by its deadline: a receiver that answers a byte at a time
// would otherwise hold the queue's worker for as long as it likes, each byte well within the
// time-out of one read. The socket is shut down, which makes the blocked read or write fail.
// The watch shuts down a duplicate descriptor of its own, open until the watch ends: Poco
// closes its descriptor on a failure, and the number may then belong to another file.
class AttemptWatch {
public:
    AttemptWatch(const Poco::Net::StreamSocket& socket, std::chrono::steady_clock::time_point deadline)
        : mSocket(::fcntl(socket.impl()->sockfd(), F_DUPFD_CLOEXEC, 0)),
          mDeadline(deadline),
          mThread(&AttemptWatch::watch, this) {}
    ~AttemptWatch() {
        {
            std::lock_guard lock(mMutex);
            mOver = true;
        }
        mWake.notify_one();
        mThread.join();
        if (mSocket >= 0) ::close(mSocket);
    }
    AttemptWatch(const AttemptWatch&) = delete;
    AttemptWatch& operator=(const AttemptWatch&) = delete;

    bool expired() const { return mExpired; }

private:
    void watch() {
        std::unique_lock lock(mMutex);
        if (mWake.wait_until(lock, mDeadline, [this] { return mOver; })) return;
        mExpired = true;
        // The raw descriptor: Poco's shutdown of a TLS socket would touch its TLS state,
        // which the attempt's thread is using. Without a duplicate (no descriptor left) the
        // time-out of each read and write still holds.
        if (mSocket >= 0) ::shutdown(mSocket, SHUT_RDWR);
    }

    const int mSocket;
    const std::chrono::steady_clock::time_point mDeadline;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mOver = false;
    std::atomic<bool> mExpired{false};
    std::thread mThread;
};

// Reads the answer body, refusing one longer than MAX_ANSWER_BYTES.
std::string readBounded(std::istream& in) {
    std::string answer;
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        answer.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (answer.size() > MAX_ANSWER_BYTES)
            throw Poco::Exception(fmt::format("Answer longer than {} bytes", MAX_ANSWER_BYTES));
    }
    return answer;
}

std::string notDoneWithin(Poco::Timespan timeout) {
    return fmt::format("Not done within {} ms", timeout.totalMilliseconds());
}

// A server error, or a receiver that is busy rather than refusing the document: it timed the
// request out (408) or asks for fewer requests (429). Sent again later, it can be taken.
bool isTemporaryRefusal(int status) {
    return status >= 500 || status == Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT ||
           status == Poco::Net::HTTPResponse::HTTP_TOO_MANY_REQUESTS;
}

}  // namespace

std::string post(const std::string& url, const std::string& body, Poco::Timespan timeout, const HeaderFields& headers) {
    int status = 0;
    // Until the URL is parsed a failure is permanent; afterwards it is a missing answer
    // unless the answer's status says otherwise.
    bool retryable = false;
    try {
        const Poco::URI uri(url);
        if (uri.getHost().empty()) throw Poco::SyntaxException("URL without a host");
        retryable = true;
        std::string path = uri.getPathAndQuery();
        if (path.empty()) path = "/";

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
        const auto session = openSession(uri, timeout);
        const AttemptWatch watch(session->socket(), deadline);
        try {
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, path, Poco::Net::HTTPMessage::HTTP_1_1);
            // The session was given its socket, not the receiver's name, so the name goes here.
            request.setHost(uri.getHost(), uri.getPort());
            request.setContentType("application/json");
            request.setContentLength(static_cast<std::streamsize>(body.size()));
            for (const auto& [name, value] : headers) request.set(name, value);
            session->sendRequest(request) << body;

            Poco::Net::HTTPResponse response;
            std::istream& in = session->receiveResponse(response);
            // A head cut off by the watch can read as complete: what it says is not the answer.
            if (watch.expired()) throw Poco::TimeoutException(notDoneWithin(timeout));
            status = response.getStatus();
            if (status < 200 || status > 299) {
                retryable = isTemporaryRefusal(status);
                throw Poco::Exception(
                    fmt::format("Http request failed. Status : {} - {}", status, response.getReason()));
            }
            // The document has arrived: whatever goes wrong with the answer, do not send it again.
            retryable = false;
            std::string answer = readBounded(in);
            if (watch.expired()) throw Poco::TimeoutException(notDoneWithin(timeout));
            return answer;
        } catch (const Poco::Exception&) {
            if (watch.expired()) throw Poco::TimeoutException(notDoneWithin(timeout));
            throw;
        }
    } catch (const Poco::Exception& e) {
        throw PostError(fmt::format("HTTP POST to {} failure, {} - {}", url, e.name(), e.message()), status, retryable);
    } catch (const std::exception& e) {
        throw PostError(fmt::format("HTTP POST to {} failure, {}", url, e.what()), status, retryable);
    } catch (...) {
        throw PostError(fmt::format("HTTP POST to {} failure, unhandled error", url), status, retryable);
    }
}

HandlerFunction simpleHandler(const std::string& text) {
    return [text](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setChunkedTransferEncoding(true);
        response.setContentType("text/html");
        response.send() << text;
    };
}

HandlerFunction notFoundHandler() {
    return [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        response.send();
    };
}

void sendAnswer(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                const std::string& body) {
    response.setStatusAndReason(status);
    response.sendBuffer(body.data(), body.size());
}

bool isUriValid(const std::string& uri) {
    try {
        Poco::URI parsed(uri);
        return true;
    } catch (const Poco::SyntaxException&) {
        return false;
    }
}

}  // namespace hx::http
