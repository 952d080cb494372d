// UDP receive and send with packet information. Asio exposes no control
// messages, so these work on the socket's descriptor with recvmsg/sendmsg.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>

#include "common/asio.hpp"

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

// One non-blocking recvmsg; an error (would_block included) when nothing was read.
boost::system::error_code receiveDatagram(int fd, std::span<std::uint8_t> buffer, ReceivedDatagram& out);

// Sends the whole payload as one datagram to `peer`, from `local` when it is
// known: IP_PKTINFO for an IPv4 (or IPv4-mapped) address, IPV6_PKTINFO
// otherwise, interface index 0 so routing picks the interface. Never blocks:
// a full send buffer gives would_block.
boost::system::error_code sendDatagram(int fd, std::span<const std::uint8_t> payload, const PeerAddress& peer,
                                       const std::optional<asio::ip::address>& local);

}  // namespace kestrum::transport
