// A real HTTP/1.1 listener on 127.0.0.1 for the reporter's tests: it records
// every request's raw bytes and answers as the test's behaviour says.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrum::test_support {

struct RecordedRequest {
    std::size_t connection = 0;  // order in which the service accepted it, from 0
    std::string bytes;           // request line, headers, empty line and body
    std::string body() const;
};

struct Reply {
    enum class Kind { Answer, AnswerAndClose, Close, Hold };
    Kind kind = Kind::Answer;
    std::string bytes;

    static Reply answer(std::string bytes) { return {Kind::Answer, std::move(bytes)}; }
    static Reply answerAndClose(std::string bytes) { return {Kind::AnswerAndClose, std::move(bytes)}; }
    static Reply close() { return {Kind::Close, {}}; }
    static Reply hold() { return {Kind::Hold, {}}; }
};

inline const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

class TestService {
public:
    // Decides the reply to the index-th request (from 0).
    using Behaviour = std::function<Reply(const RecordedRequest&, std::size_t index)>;

    explicit TestService(Behaviour behaviour);
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/api/internal/log/add") const;

    std::vector<RecordedRequest> requests() const;
    std::vector<std::string> bodies() const;
    std::size_t connectionsAccepted() const;
    std::size_t connectionsEndedByClient() const;
    std::size_t connectionsClosedByService() const;
    // The most connections open to the service at one time.
    std::size_t mostOpenAtOnce() const;

    // Sends `response` on every connection holding a request.
    void answerHeld(std::string response);

    // Polls `condition` until it holds or `limit` passes; returns its last value.
    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    struct Connection {
        std::size_t index = 0;
        std::string buffer;
        bool holding = false;
    };

    void run();
    void accept();
    // false when the connection is to be dropped
    bool serve(int fd, Connection& connection, bool& endedByClient);
    void wake();

    Behaviour behaviour_;
    int listener_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;  // guarded
    std::size_t accepted_ = 0;               // guarded
    std::size_t endedByClient_ = 0;          // guarded
    std::size_t closedByService_ = 0;        // guarded
    std::size_t mostOpen_ = 0;               // guarded
    std::vector<std::string> toHeld_;        // guarded: responses for held requests
    bool stopping_ = false;                  // guarded

    std::map<int, Connection> connections_;  // service thread only
    std::thread thread_;
};

inline TestService::Behaviour answerAll(std::string response) {
    return [response](const RecordedRequest&, std::size_t) { return Reply::answer(response); };
}
inline TestService::Behaviour holdAll() {
    return [](const RecordedRequest&, std::size_t) { return Reply::hold(); };
}

}  // namespace kestrum::test_support
