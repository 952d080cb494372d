/*
 * Gathers replies per thread and sends what an earlier send left over. Adding to an empty group
 * yields a ticket of thread and round; taking a group advances its round, so a ticket from before
 * that take yields nothing. The waiting sender works on a list already taken and shares no state
 * with the groups.
 */
#include "transport/udp_reply_group.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "metrics/counters.hpp"
#include "transport/send_when_writable.hpp"

namespace kestrum::transport {

namespace {

// What a waiting datagram holds beside its payload (address, vector, frame).
constexpr std::size_t kDatagramOverhead = 256;

// How many at the front of `datagrams` were made before `madeBy`.
std::size_t lateAtFront(std::span<const OutgoingDatagram> datagrams, OutgoingDatagram::Clock::time_point madeBy) {
    std::size_t late = 0;
    while (late < datagrams.size() && datagrams[late].madeAt < madeBy) ++late;
    return late;
}

}  // namespace

asio::awaitable<void> sendRemainder(asio::ip::udp::socket& socket, std::vector<OutgoingDatagram> datagrams,
                                    WorkBudget* waitingWork) {
    std::size_t bytes = 0;
    for (const OutgoingDatagram& datagram : datagrams) bytes += datagram.payload.size() + kDatagramOverhead;
    // Held until the coroutine ends, for the full sum even as the list shrinks: three payloads of
    // 100 bytes charge 3 * (100 + 256) = 1068.
    const WorkBudget::Charge charge = waitingWork != nullptr ? waitingWork->charge(bytes) : WorkBudget::Charge();
    // A view into the vector, which must stay unchanged while the loop trims the front.
    std::span<const OutgoingDatagram> rest = datagrams;
    while (!rest.empty()) {
        // A failed wait leaves the rest to the next attempt, which the system
        // refuses once the socket is closed.
        (void)co_await sendWhenWritable(socket, [&] {
            // The clock is read anew on each attempt, so replies that aged during the wait are
            // dropped too.
            const std::size_t late = lateAtFront(rest, OutgoingDatagram::Clock::now() - kLatestReply);
            if (late > 0) metrics::count(metrics::Counter::udpRepliesDropped, late);
            rest = rest.subspan(late);
            rest = rest.subspan(sendUntilFull(socket.native_handle(), rest));
            return rest.empty() ? boost::system::error_code{} : make_error_code(asio::error::would_block);
        });
    }
}

// The reference holds only until another group is added, which may move them all.
UdpReplyGroups::Group& UdpReplyGroups::groupOf(std::thread::id thread) {
    const auto found = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.thread == thread; });
    if (found != groups_.end()) return *found;
    return groups_.emplace_back(Group{thread, 0, {}, {}});
}

template <class Predicate>
std::vector<OutgoingDatagram> UdpReplyGroups::takeWhere(Predicate wanted) {
    std::vector<OutgoingDatagram> taken;
    for (Group& group : groups_) {
        // Emptiness is tested first, so the predicate never sees the outdated `oldest` of an empty
        // group.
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
    // If thread A holds {A, 0} and B's send takes every group, A's round becomes 1. A's next reply
    // gets {A, 1}, and the old ticket leaves it alone.
    if (groupOf(due.thread).round != due.round) return {};
    return takeWhere([](const Group&) { return true; });
}

std::vector<OutgoingDatagram> UdpReplyGroups::takeBeforeLookups(bool ownGroup, Clock::time_point due) {
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    return takeWhere([&](const Group& group) { return (ownGroup && group.thread == self) || group.oldest <= due; });
}

}  // namespace kestrum::transport
