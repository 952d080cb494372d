// The replies that become ready during one turn of the event loop, sent together.
#pragma once

#include <mutex>
#include <span>
#include <vector>

#include "common/asio.hpp"
#include "transport/datagram_io.hpp"

namespace kestrum::transport {

// Sends from the front of `datagrams` until every one went out or the send
// buffer is full, without waiting; a datagram the system refuses for another
// reason is dropped and the rest still go. Returns how many it dealt with.
std::size_t sendWhileRoom(int fd, std::span<const OutgoingDatagram> datagrams);

// Sends every datagram, as few calls as it takes. A full send buffer is
// waited out (until the socket is writable again) instead of losing replies.
asio::awaitable<void> sendAll(asio::ip::udp::socket& socket, std::span<const OutgoingDatagram> datagrams);

// Collects replies until one send takes them all. Safe from any thread.
class UdpReplyGroup {
public:
    // Keeps the reply. True when it is the first since the last take: the
    // caller then arranges the send that takes it and any that join it.
    bool add(OutgoingDatagram datagram);

    // Every reply kept, in the order added; the next add starts a new group.
    std::vector<OutgoingDatagram> take();

private:
    std::mutex mutex_;  // guards collected_
    std::vector<OutgoingDatagram> collected_;
};

}  // namespace kestrum::transport
