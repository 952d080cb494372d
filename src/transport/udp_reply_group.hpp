// The replies of one received batch that are ready together, sent together.
#pragma once

#include <mutex>
#include <span>
#include <vector>

#include "common/asio.hpp"
#include "transport/datagram_io.hpp"

namespace kestrum::transport {

// Sends every datagram, as few calls as it takes. A full send buffer is
// waited out (until the socket is writable again) instead of losing replies;
// a datagram the system refuses for another reason is dropped and the rest
// still go. Returns the last such refusal.
asio::awaitable<boost::system::error_code> sendAll(asio::ip::udp::socket& socket,
                                                   std::span<const OutgoingDatagram> datagrams);

// Collects replies until the batch's handling has given every reply it had
// at hand; then they go out in one call, and later ones (local hits waiting
// for their reports) go out on their own. Safe from any thread.
class UdpReplyGroup {
public:
    // True when the reply was kept for the group; false once the group has
    // gone out, and the caller sends it alone.
    bool add(OutgoingDatagram& datagram);

    // Sends what was collected and closes the group.
    asio::awaitable<void> send(asio::ip::udp::socket& socket);

private:
    std::mutex mutex_;  // guards the two below
    bool open_ = true;
    std::vector<OutgoingDatagram> collected_;
};

}  // namespace kestrum::transport
