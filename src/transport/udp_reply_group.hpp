// UDP replies on their way out: kept per event-loop thread until one
// sendmmsg takes them together, and sent when the send buffer has room.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/asio.hpp"
#include "common/work_budget.hpp"
#include "transport/datagram_io.hpp"

namespace kestrum::transport {

// A reply this old is dropped rather than sent: with what the kernel's send
// buffer still holds, it would reach its client about 3 s after the query,
// and no resolver waits that long.
inline constexpr std::chrono::seconds kLatestReply{2};

// Sends every datagram, as few calls as it takes, waiting for room (until
// the socket is writable again) each time the send buffer is full. For what
// a send that could not wait left over. The datagrams are charged to
// `waitingWork` (if given) while they wait; one made longer than
// kLatestReply ago is dropped.
asio::awaitable<void> sendRemainder(asio::ip::udp::socket& socket, std::vector<OutgoingDatagram> datagrams,
                                    WorkBudget* waitingWork);

// The replies made on each thread and not sent yet. Each thread's group
// arranges a send of its own, so a reply never waits for the send of a
// thread that is busy with a slow lookup; the send that runs first takes
// every group, and makes void the sends the others arranged, so replies of
// both threads leave together in as few calls as with one group. Safe from
// any thread.
class UdpReplyGroups {
public:
    using Clock = std::chrono::steady_clock;

    // Which send of which group: a group's round ends when it is taken.
    struct Due {
        std::thread::id thread;
        std::uint64_t round = 0;
    };

    // Keeps the reply in the calling thread's group. When that group was
    // empty, the send the caller must arrange, to call takeAll with.
    std::optional<Due> add(OutgoingDatagram datagram);

    // Every reply kept, each thread's in the order added; nothing when the
    // group of `due` was taken since (its replies have gone already).
    std::vector<OutgoingDatagram> takeAll(Due due);

    // The replies that would otherwise wait for the lookups the calling
    // thread is about to run: its own group when `ownGroup`, and every group
    // whose oldest reply was made at `due` or earlier.
    std::vector<OutgoingDatagram> takeBeforeLookups(bool ownGroup, Clock::time_point due);

private:
    struct Group {
        std::thread::id thread;
        std::uint64_t round = 0;   // how often it was taken
        Clock::time_point oldest;  // when the first reply since the last take was added
        std::vector<OutgoingDatagram> replies;
    };
    // Both under the lock.
    Group& groupOf(std::thread::id thread);
    template <class Predicate>
    std::vector<OutgoingDatagram> takeWhere(Predicate wanted);

    std::mutex mutex_;  // guards groups_
    std::vector<Group> groups_;  // one per thread that ever wrote a reply, a few
};

}  // namespace kestrum::transport
