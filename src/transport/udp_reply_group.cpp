#include "transport/udp_reply_group.hpp"

#include <utility>

namespace kestrum::transport {

asio::awaitable<boost::system::error_code> sendAll(asio::ip::udp::socket& socket,
                                                   std::span<const OutgoingDatagram> datagrams) {
    boost::system::error_code refused;
    while (!datagrams.empty()) {
        const SendOutcome outcome = sendDatagrams(socket.native_handle(), datagrams);
        datagrams = datagrams.subspan(outcome.sent);
        if (!outcome.error) continue;
        if (outcome.error == asio::error::would_block || outcome.error == asio::error::try_again) {
            boost::system::error_code waited;
            co_await socket.async_wait(asio::ip::udp::socket::wait_write,
                                       asio::redirect_error(asio::use_awaitable, waited));
            if (waited) co_return waited;
            continue;
        }
        refused = outcome.error;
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
