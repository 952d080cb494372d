// UDP receive and send with packet information, many datagrams a system
// call. Asio exposes neither control messages nor batches, so these work on
// the socket's descriptor with recvmmsg/sendmmsg.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/asio.hpp"
#include "common/result.hpp"

namespace kestrum::transport {

struct PeerAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

struct ReceivedDatagram {
    std::size_t size = 0;  // bytes placed in the buffer; a longer datagram is cut
    PeerAddress peer;
    // The address the datagram was sent to, from IPV6_PKTINFO when present,
    // else from IP_PKTINFO; empty when neither came with it.
    std::optional<asio::ip::address> local;
};

// Asks for IPV6_RECVPKTINFO, then IP_PKTINFO. Fails only when both are
// refused, with the error of the IP_PKTINFO request.
boost::system::error_code enablePacketInfo(int fd);

// Most datagrams taken by one receive call.
inline constexpr std::size_t kReceiveBatch = 64;

// Receive buffer asked for: room for some thousands of small datagrams, so a
// burst waits in the kernel instead of being dropped there.
inline constexpr int kBurstBufferBytes = 4 * 1024 * 1024;

// Asks for kBurstBufferBytes of receive buffer: beyond the system's cap where
// the process may (SO_RCVBUFFORCE), else up to the cap. Takes quietly
// whatever the system grants. The send buffer keeps the system's default:
// what it holds leaves at the link's pace, out of reach of the rule that
// drops a reply too old to be of use, so it is kept short (on a 1 Mbit/s
// link about a second of replies) and the rest waits where that rule applies.
void askForBurstBuffers(int fd);

// One non-blocking recvmmsg into `buffers` (at most kReceiveBatch), one
// datagram per buffer, each with its own packet information. Returns how many
// were read into the first entries of `out`, or an error (would_block
// included) when none was.
Result<std::size_t, boost::system::error_code> receiveDatagrams(int fd, std::span<const std::span<std::uint8_t>> buffers,
                                                                std::span<ReceivedDatagram> out);

// A reply ready to go: the whole payload as one datagram to `peer`, from
// `local` when it is known.
struct OutgoingDatagram {
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> payload;
    PeerAddress peer;
    std::optional<asio::ip::address> local;
    Clock::time_point madeAt{};  // a reply that waits too long for room is dropped
};

// Sends from the front of `datagrams`, without waiting, until every one went
// out or the send buffer is full; a datagram the system refuses for another
// reason is dropped and the rest still go. Returns how many it dealt with.
// Up to kReceiveBatch datagrams a sendmmsg. The source address goes in
// IP_PKTINFO for an IPv4 (or IPv4-mapped) address, in IPV6_PKTINFO
// otherwise, interface index 0 so routing picks the interface.
std::size_t sendUntilFull(int fd, std::span<const OutgoingDatagram> datagrams);

}  // namespace kestrum::transport
