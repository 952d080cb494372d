#include "transport/udp_reply_group.hpp"

#include <utility>

#include "metrics/counters.hpp"
#include "transport/send_when_writable.hpp"

namespace kestrum::transport {

std::size_t sendWhileRoom(int fd, std::span<const OutgoingDatagram> datagrams) {
    std::size_t dealt = 0;
    while (dealt < datagrams.size()) {
        const SendOutcome outcome = sendDatagrams(fd, datagrams.subspan(dealt));
        dealt += outcome.sent;
        if (outcome.error == asio::error::would_block) break;
        if (outcome.error) {  // refused for good: nobody gets this one
            metrics::count(metrics::Counter::udpRepliesDropped);
            ++dealt;
        }
    }
    return dealt;
}

asio::awaitable<void> sendAll(asio::ip::udp::socket& socket, std::span<const OutgoingDatagram> datagrams) {
    while (!datagrams.empty()) {
        // A failed wait leaves the rest to the next attempt, which the system
        // refuses once the socket is closed.
        (void)co_await sendWhenWritable(socket, [&] {
            datagrams = datagrams.subspan(sendWhileRoom(socket.native_handle(), datagrams));
            return datagrams.empty() ? boost::system::error_code{} : make_error_code(asio::error::would_block);
        });
    }
}

bool UdpReplyGroup::add(OutgoingDatagram datagram) {
    std::lock_guard lock(mutex_);
    collected_.push_back(std::move(datagram));
    return collected_.size() == 1;
}

std::vector<OutgoingDatagram> UdpReplyGroup::take() {
    std::vector<OutgoingDatagram> taken;
    std::lock_guard lock(mutex_);
    taken.swap(collected_);
    return taken;
}

}  // namespace kestrum::transport
