#include "test_service.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrum::test_support {
namespace {

std::size_t contentLength(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + 17));
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

std::string RecordedRequest::body() const {
    auto end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : bytes.substr(end + 4);
}

TestService::TestService(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int pipeEnds[2];
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("test service cannot listen");
    }
    port_ = ntohs(address.sin_port);
    wakeRead_ = pipeEnds[0];
    wakeWrite_ = pipeEnds[1];
    thread_ = std::thread([this] { run(); });
}

TestService::~TestService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    for (auto& [fd, connection] : connections_) ::close(fd);
    ::close(listener_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

std::string TestService::url(std::string_view path) const {
    return "http://localhost:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> TestService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> TestService::bodies() const {
    std::vector<std::string> result;
    for (const auto& request : requests()) result.push_back(request.body());
    return result;
}

std::size_t TestService::connectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::size_t TestService::connectionsEndedByClient() const {
    std::lock_guard lock(mutex_);
    return endedByClient_;
}

std::size_t TestService::mostOpenAtOnce() const {
    std::lock_guard lock(mutex_);
    return mostOpen_;
}

std::size_t TestService::connectionsClosedByService() const {
    std::lock_guard lock(mutex_);
    return closedByService_;
}

void TestService::answerHeld(std::string response) {
    {
        std::lock_guard lock(mutex_);
        toHeld_.push_back(std::move(response));
    }
    wake();
}

bool TestService::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void TestService::wake() {
    char byte = 1;
    (void)!::write(wakeWrite_, &byte, 1);
}

void TestService::run() {
    for (;;) {
        std::vector<pollfd> watched{{wakeRead_, POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& [fd, connection] : connections_) watched.push_back({fd, POLLIN, 0});
        ::poll(watched.data(), watched.size(), 1000);

        std::vector<std::string> toHeld;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            std::swap(toHeld, toHeld_);
        }
        if (watched[0].revents) {
            char drain[64];
            (void)!::read(wakeRead_, drain, sizeof drain);
        }
        for (const auto& response : toHeld) {
            for (auto& [fd, connection] : connections_) {
                if (!connection.holding) continue;
                connection.holding = false;
                writeAll(fd, response);
            }
        }
        // Ends seen before new connections: a client closing one connection
        // and opening the next is never counted with both open.
        for (std::size_t i = 2; i < watched.size(); ++i) {
            if (!watched[i].revents) continue;
            int fd = watched[i].fd;
            bool byClient = false;
            if (!serve(fd, connections_.at(fd), byClient)) {
                ::close(fd);
                connections_.erase(fd);
                std::lock_guard lock(mutex_);
                ++(byClient ? endedByClient_ : closedByService_);
            }
        }
        if (watched[1].revents) accept();
    }
}

void TestService::accept() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    connections_[fd] = Connection{accepted_++, {}, false};
    mostOpen_ = std::max(mostOpen_, connections_.size());
}

bool TestService::serve(int fd, Connection& connection, bool& endedByClient) {
    char chunk[4096];
    ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
    if (received <= 0) {
        endedByClient = true;
        return false;
    }
    connection.buffer.append(chunk, static_cast<std::size_t>(received));
    // The rest that came, and an end right behind it: a client that sent a
    // request and closed is seen closed before the connection it opens next.
    while ((received = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
        connection.buffer.append(chunk, static_cast<std::size_t>(received));
    }
    const bool ended = received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    for (;;) {
        auto headEnd = connection.buffer.find("\r\n\r\n");
        if (headEnd == std::string::npos) break;
        std::size_t total = headEnd + 4 + contentLength(std::string_view(connection.buffer).substr(0, headEnd + 2));
        if (connection.buffer.size() < total) break;

        RecordedRequest request{connection.index, connection.buffer.substr(0, total)};
        connection.buffer.erase(0, total);
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            index = requests_.size() - 1;
        }
        Reply reply = behaviour_(request, index);
        switch (reply.kind) {
            case Reply::Kind::Answer:
                writeAll(fd, reply.bytes);
                break;
            case Reply::Kind::AnswerAndClose:
                writeAll(fd, reply.bytes);
                return false;
            case Reply::Kind::Close:
                return false;
            case Reply::Kind::Hold:
                connection.holding = true;
                break;
        }
    }
    endedByClient = ended;
    return !ended;
}

}  // namespace kestrum::test_support
