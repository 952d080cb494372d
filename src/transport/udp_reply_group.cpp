#include "transport/udp_reply_group.hpp"

#include <utility>

#include "transport/send_when_writable.hpp"

namespace kestrum::transport {

asio::awaitable<boost::system::error_code> sendAll(asio::ip::udp::socket& socket,
                                                   std::span<const OutgoingDatagram> datagrams) {
    boost::system::error_code refused;
    while (!datagrams.empty()) {
        std::size_t sent = 0;
        const auto error = co_await sendWhenWritable(socket, [&] {
            const SendOutcome outcome = sendDatagrams(socket.native_handle(), datagrams);
            sent = outcome.sent;
            return outcome.error;
        });
        datagrams = datagrams.subspan(sent);
        if (!error) continue;
        refused = error;
        datagrams = datagrams.subspan(1);
    }
    co_return refused;
}

bool UdpReplyGroup::add(OutgoingDatagram& datagram) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    collected_.push_back(std::move(datagram));
    return true;
}

asio::awaitable<void> UdpReplyGroup::send(asio::ip::udp::socket& socket) {
    std::vector<OutgoingDatagram> ready;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        ready.swap(collected_);
    }
    // Each reply's own write already returned; nobody is left to tell of a refusal.
    (void)co_await sendAll(socket, ready);
}

}  // namespace kestrum::transport
