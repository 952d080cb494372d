/*
 * Moves UDP datagrams in batches of message headers built on the stack, each pointing at its
 * payload, its peer address and its own control buffer. On receive the kernel fills the control
 * buffer and destinationOf() reads the local address from it; on send putSource() writes such an
 * address back, so a reply can leave from the address its query came to. sendUntilFull() repeats
 * sendOneCall() and decides from its outcome whether to go on, skip a datagram or stop. Without
 * enablePacketInfo() on the socket beforehand, received datagrams carry no local address.
 */
#include "transport/datagram_io.hpp"

#include <netinet/in.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "metrics/counters.hpp"

namespace kestrum::transport {
namespace {

// Call it right after the failed system call, before anything else can change errno.
boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

boost::system::error_code switchOn(int fd, int level, int option) {
    const int on = 1;
    if (::setsockopt(fd, level, option, &on, sizeof on) != 0) return lastError();
    return {};
}

asio::ip::address_v6 toAddress(const in6_addr& raw) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), raw.s6_addr, bytes.size());
    return asio::ip::address_v6(bytes);
}

asio::ip::address_v4 toAddress(const in_addr& raw) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &raw.s_addr, bytes.size());
    return asio::ip::address_v4(bytes);
}

// An IPv6 entry ends the search at once, while an IPv4 one is only remembered, so the order in
// which the kernel delivers them does not matter.
std::optional<asio::ip::address> destinationOf(msghdr& message) {
    std::optional<asio::ip::address> v4;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            // Copied out because CMSG_DATA need not be aligned for the structure.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return asio::ip::address(toAddress(info.ipi6_addr));
        }
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            v4 = asio::ip::address(toAddress(info.ipi_addr));
        }
    }
    return v4;
}

// Room for both packet-information messages the kernel may deliver.
struct ControlBuffer {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
};

template <class Info>
std::size_t putControl(ControlBuffer& control, int level, int type, const Info& info) {
    std::memset(control.bytes, 0, sizeof control.bytes);
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control.bytes);
    c->cmsg_level = level;
    c->cmsg_type = type;
    // CMSG_LEN leaves out the padding after the data; the returned CMSG_SPACE includes it and
    // becomes msg_controllen.
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
}

// The control message that makes `local` the reply's source; its length.
std::size_t putSource(ControlBuffer& control, const asio::ip::address& local) {
    if (local.is_v4() || local.to_v6().is_v4_mapped()) {
        in_pktinfo info{};
        const auto v4 = local.is_v4() ? local.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, local.to_v6());
        const auto bytes = v4.to_bytes();
        // For sending, Linux takes the source from ipi_spec_dst; ipi_addr is the field that
        // destinationOf() reads on receive.
        std::memcpy(&info.ipi_spec_dst.s_addr, bytes.data(), bytes.size());
        return putControl(control, IPPROTO_IP, IP_PKTINFO, info);
    }
    in6_pktinfo info{};
    const auto bytes = local.to_v6().to_bytes();
    std::memcpy(info.ipi6_addr.s6_addr, bytes.data(), bytes.size());
    return putControl(control, IPPROTO_IPV6, IPV6_PKTINFO, info);
}

struct SendOutcome {
    std::size_t sent = 0;             // datagrams that went out, from the first
    boost::system::error_code error;  // why the next one did not, if any did not
};

// One sendmmsg (EINTR retried) of up to kReceiveBatch datagrams.
SendOutcome sendOneCall(int fd, std::span<const OutgoingDatagram> datagrams) {
    const std::size_t count = std::min(datagrams.size(), kReceiveBatch);
    // Zeroed, so a datagram without a local address has no control message and the system picks
    // its source.
    std::array<mmsghdr, kReceiveBatch> headers{};
    std::array<iovec, kReceiveBatch> io{};
    std::array<ControlBuffer, kReceiveBatch> control;
    for (std::size_t i = 0; i < count; ++i) {
        const OutgoingDatagram& datagram = datagrams[i];
        // iovec has no const form; sending only reads the payload.
        io[i] = {const_cast<std::uint8_t*>(datagram.payload.data()), datagram.payload.size()};
        msghdr& message = headers[i].msg_hdr;
        message.msg_name = const_cast<sockaddr_storage*>(&datagram.peer.storage);
        message.msg_namelen = datagram.peer.length;
        message.msg_iov = &io[i];
        message.msg_iovlen = 1;
        if (datagram.local) {
            message.msg_control = control[i].bytes;
            message.msg_controllen = putSource(control[i], *datagram.local);
        }
    }
    for (;;) {
        const int sent = ::sendmmsg(fd, headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
        // sendmmsg reports an error only when the first datagram fails. A later failure shows as a
        // short count, and its error comes up when the next call starts with that datagram.
        if (sent >= 0) return {static_cast<std::size_t>(sent), {}};
        if (errno != EINTR) return {0, lastError()};
    }
}

}  // namespace

boost::system::error_code enablePacketInfo(int fd) {
    const auto v6 = switchOn(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO);
    const auto v4 = switchOn(fd, IPPROTO_IP, IP_PKTINFO);
    // One success is enough: an IPv4 socket, for example, refuses the IPv6 option.
    return v6 && v4 ? v4 : boost::system::error_code{};
}

void askForBurstBuffers(int fd) {
    const int size = kBurstBufferBytes;
    // The forced form needs CAP_NET_ADMIN, so an ordinary process takes the fallback.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

Result<std::size_t, boost::system::error_code> receiveDatagrams(int fd, std::span<const std::span<std::uint8_t>> buffers,
                                                                std::span<ReceivedDatagram> out) {
    const std::size_t count = std::min({buffers.size(), out.size(), kReceiveBatch});
    std::array<mmsghdr, kReceiveBatch> headers{};
    std::array<iovec, kReceiveBatch> io{};
    std::array<ControlBuffer, kReceiveBatch> control;
    for (std::size_t i = 0; i < count; ++i) {
        io[i] = {buffers[i].data(), buffers[i].size()};
        msghdr& message = headers[i].msg_hdr;
        message.msg_name = &out[i].peer.storage;
        // Goes in as the room available and comes back as the length of the peer's address;
        // msg_controllen works the same way.
        message.msg_namelen = sizeof out[i].peer.storage;
        message.msg_iov = &io[i];
        message.msg_iovlen = 1;
        message.msg_control = control[i].bytes;
        message.msg_controllen = sizeof control[i].bytes;
    }

    const int received = ::recvmmsg(fd, headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (received < 0) return failWith(lastError());
    for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
        out[i].size = headers[i].msg_len;
        out[i].peer.length = headers[i].msg_hdr.msg_namelen;
        out[i].local = destinationOf(headers[i].msg_hdr);
    }
    return static_cast<std::size_t>(received);
}

std::size_t sendUntilFull(int fd, std::span<const OutgoingDatagram> datagrams) {
    std::size_t dealt = 0;
    while (dealt < datagrams.size()) {
        const SendOutcome outcome = sendOneCall(fd, datagrams.subspan(dealt));
        dealt += outcome.sent;
        // With 100 datagrams, a first call may send 64 and a second 10 of the other 36; the third
        // finds the buffer full, and 74 is returned. The last 26 stay with the caller.
        if (outcome.error == asio::error::would_block) break;
        if (outcome.error) {  // refused for good: nobody gets this one
            metrics::count(metrics::Counter::udpRepliesDropped);
            // Counted as dealt with, or the loop would offer the same refused datagram again.
            ++dealt;
        }
    }
    return dealt;
}

}  // namespace kestrum::transport
