#include "transport/udp_reply_group.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "transport/send_when_writable.hpp"

namespace kestrum::transport {

asio::awaitable<void> sendRemainder(asio::ip::udp::socket& socket, std::vector<OutgoingDatagram> datagrams) {
    std::span<const OutgoingDatagram> rest = datagrams;
    while (!rest.empty()) {
        // A failed wait leaves the rest to the next attempt, which the system
        // refuses once the socket is closed.
        (void)co_await sendWhenWritable(socket, [&] {
            rest = rest.subspan(sendUntilFull(socket.native_handle(), rest));
            return rest.empty() ? boost::system::error_code{} : make_error_code(asio::error::would_block);
        });
    }
}

UdpReplyGroups::Group& UdpReplyGroups::groupOf(std::thread::id thread) {
    const auto found = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.thread == thread; });
    if (found != groups_.end()) return *found;
    return groups_.emplace_back(Group{thread, 0, {}, {}});
}

template <class Predicate>
std::vector<OutgoingDatagram> UdpReplyGroups::takeWhere(Predicate wanted) {
    std::vector<OutgoingDatagram> taken;
    for (Group& group : groups_) {
        if (group.replies.empty() || !wanted(group)) continue;
        ++group.round;
        if (taken.empty()) {
            taken.swap(group.replies);
        } else {
            std::move(group.replies.begin(), group.replies.end(), std::back_inserter(taken));
            group.replies.clear();
        }
    }
    return taken;
}

std::optional<UdpReplyGroups::Due> UdpReplyGroups::add(OutgoingDatagram datagram) {
    std::lock_guard lock(mutex_);
    Group& group = groupOf(std::this_thread::get_id());
    group.replies.push_back(std::move(datagram));
    if (group.replies.size() > 1) return std::nullopt;
    group.oldest = Clock::now();
    return Due{group.thread, group.round};
}

std::vector<OutgoingDatagram> UdpReplyGroups::takeAll(Due due) {
    std::lock_guard lock(mutex_);
    if (groupOf(due.thread).round != due.round) return {};
    return takeWhere([](const Group&) { return true; });
}

std::vector<OutgoingDatagram> UdpReplyGroups::takeBeforeLookups(bool ownGroup, Clock::time_point due) {
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    return takeWhere([&](const Group& group) { return (ownGroup && group.thread == self) || group.oldest <= due; });
}

}  // namespace kestrum::transport
