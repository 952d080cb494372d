// Test plumbing for the listener tests: an event loop on its own thread and
// plain blocking clients with receive time-outs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/asio.hpp"
#include "wire_builder.hpp"

namespace kestrum::test_support {

using namespace std::chrono_literals;

// The order of the members matters: the context comes first, then the guard, and the thread last.
// The thread calls run() as soon as it starts, and without the guard in place run() could find no
// work and return at once.
class LoopThread {
public:
    LoopThread() : thread_([this] { context.run(); }) {}
    ~LoopThread() { stop(); }
    // May be called early and again by the destructor, as the second call finds nothing to join.
    // Handlers still queued are not run. It must not be called on the loop's own thread, which
    // cannot join itself.
    void stop() {
        work_.reset();
        context.stop();
        if (thread_.joinable()) thread_.join();
    }

    asio::io_context context;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context);
    std::thread thread_;
};

// Some hosts (containers) run without IPv6; the IPv6 cases need its loopback.
inline bool hasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // A socket can often be made where no IPv6 address is configured, so only the bind proves that
    // the loopback exists. The port stays 0, so a port in use cannot spoil the answer.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A socket address of either family in the form the system calls take; `length` is the size of the
// part in use.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    static SocketAddress of(const asio::ip::address& address, std::uint16_t port) {
        SocketAddress out;
        if (address.is_v4()) {
            auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            // These bytes are already in network order and are copied as they are, while the port
            // has to be converted.
            const auto bytes = address.to_v4().to_bytes();
            std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
            out.length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            const auto bytes = address.to_v6().to_bytes();
            std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
            out.length = sizeof(sockaddr_in6);
        }
        return out;
    }

    // Anything but AF_INET is read as IPv6, so the storage must have been filled first. The port
    // is left out.
    asio::ip::address address() const {
        if (storage.ss_family == AF_INET) {
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, bytes.size());
            return asio::ip::address_v4(bytes);
        }
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, bytes.size());
        return asio::ip::address_v6(bytes);
    }
};

// Sole owner of a socket. It can be neither copied nor moved, since two owners would close the
// same number twice, and the clients that hold one inherit this.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {
        // Throwing here skips the destructor, so a negative number is never passed to close().
        if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { ::close(fd_); }
    int get() const { return fd_; }

    // True when something can be read (or the peer closed) within `timeout`.
    bool readable(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        // A time-out gives 0 and a failure -1, and both count as not readable. Hang-ups and errors
        // are reported without being asked for, so a recv() after true does not block on a dead
        // connection.
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }

private:
    int fd_;
};

struct Datagram {
    Bytes bytes;
    asio::ip::address source;
};

class UdpClient {
public:
    // `server_` must be declared before `fd_`, because the socket's family is read from it.
    explicit UdpClient(const asio::ip::address& server, std::uint16_t port)
        : server_(SocketAddress::of(server, port)), fd_(::socket(server_.storage.ss_family, SOCK_DGRAM, 0)) {}

    // The result is not checked: a datagram that was not sent shows up as a time-out in receive().
    void send(const Bytes& bytes) {
        ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server_.storage),
                 server_.length);
    }

    // The socket is not connected, so a datagram from any sender is taken; `source` lets a test
    // check who replied. An empty datagram comes back as empty bytes, not as nullopt.
    std::optional<Datagram> receive(std::chrono::milliseconds timeout = 3s) {
        if (!fd_.readable(timeout)) return std::nullopt;
        // More than the 65,535 bytes a UDP datagram can have, so none is cut short.
        Bytes buffer(70000);
        SocketAddress from;
        // Goes in as the room available and comes back as the size used; left at 0, no address
        // would be stored.
        from.length = sizeof from.storage;
        const ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from.storage), &from.length);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return Datagram{std::move(buffer), from.address()};
    }

private:
    SocketAddress server_;
    Descriptor fd_;
};

class TcpClient {
public:
    // A non-zero `receiveBuffer` shrinks the client's receive window, so that
    // a client that does not read soon stops the server's writes.
    TcpClient(const asio::ip::address& server, std::uint16_t port, int receiveBuffer = 0)
        : fd_(::socket(server.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM, 0)) {
        // Has to come before connect(), because the window scale is settled in the handshake.
        if (receiveBuffer > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const SocketAddress to = SocketAddress::of(server, port);
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        }
    }

    // MSG_NOSIGNAL turns a send on a closed connection into an ignored error instead of a SIGPIPE
    // that would end the test program. Tests do send after the server has closed.
    void sendRaw(const Bytes& bytes) { ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // Puts the two-byte length in front, high byte first, and sends both in one call: 29 bytes go
    // out as 0, 29 and the body. The message may have at most 65,535 bytes, and an empty one is
    // sent as a bare zero length.
    void sendMessage(const Bytes& message) {
        Bytes framed;
        put16(framed, static_cast<std::uint16_t>(message.size()));
        framed.insert(framed.end(), message.begin(), message.end());
        sendRaw(framed);
    }

    // One length-prefixed message; nullopt on time-out or close.
    std::optional<Bytes> readMessage(std::chrono::milliseconds timeout = 3s) {
        Bytes prefix;
        if (!readExactly(prefix, 2, timeout)) return std::nullopt;
        Bytes body;
        // For example 5 and 220 give 5 * 256 + 220 = 1500. A length of 0 gives an empty body, not
        // nullopt.
        if (!readExactly(body, static_cast<std::size_t>(prefix[0] << 8 | prefix[1]), timeout)) return std::nullopt;
        return body;
    }

    // True when the server closes the connection within `timeout`: an
    // orderly end, or a reset when it closed with our bytes still unread.
    bool closedWithin(std::chrono::milliseconds timeout) {
        if (!fd_.readable(timeout)) return false;
        char byte;
        // Takes one byte if there is one and then answers false, so replies must be read before
        // this is called.
        const ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // True when the server ends the connection within `timeout`, seen in the
    // connection's state, so it holds also while our side has unread bytes.
    bool endedWithin(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Any state but established counts, so the server's end of stream is enough, even with
            // replies still unread in front of it.
            tcp_info info{};
            socklen_t length = sizeof info;
            if (::getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                info.tcpi_state != TCP_ESTABLISHED) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            // Polls, because unread bytes keep the socket readable and waiting on it would return
            // at once.
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    // The time-out starts anew for each piece, so a slow sender may take longer than that in all.
    // After false, `out` has its full size but may be only partly filled.
    bool readExactly(Bytes& out, std::size_t size, std::chrono::milliseconds timeout) {
        out.resize(size);
        std::size_t have = 0;
        while (have < size) {
            if (!fd_.readable(timeout)) return false;
            const ssize_t n = ::recv(fd_.get(), out.data() + have, size - have, 0);
            // Zero is an orderly close and a negative value an error; either way the rest will not
            // come.
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
        }
        return true;
    }

    Descriptor fd_;
};

}  // namespace kestrum::test_support
