// Reports to the endpoint go out in groups while the service answers fast:
// those that come while a group is under way wait for it, then share one
// write on one connection, and one packet each way carries several of them.
// Against a slow service every report keeps a connection of its own, so none
// waits behind another's answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "common/asio.hpp"
#include "common/completion.hpp"
#include "common/locked.hpp"
#include "report/connection_pool.hpp"
#include "report/request_group.hpp"

namespace kestrum::report {

struct PipelineLimits {
    // Requests written together at most: a service that turns slow while
    // they wait holds the last one back no more than this many answers long.
    std::size_t maxGroup = 32;
    // Reports that come while a group is under way wait for it to end and
    // then go together, so the busier the server, the larger the groups;
    // only a whole group waiting starts another, up to this many at once.
    std::size_t maxGroupsUnderWay = 8;
    // A group forms only while the last exchange ended within this time.
    Clock::duration fastExchange = std::chrono::milliseconds(20);
};

class RequestPipeline : public std::enable_shared_from_this<RequestPipeline> {
public:
    static std::shared_ptr<RequestPipeline> create(asio::any_io_executor executor, std::shared_ptr<ConnectionPool> pool,
                                                   Origin origin, PipelineLimits limits);

    // Ends when `request` has its outcome.
    asio::awaitable<void> send(GroupedRequest& request);

private:
    struct Queued {
        GroupedRequest* request;
        Completion resume;
    };
    struct Queue {
        std::vector<Queued> waiting;
        std::size_t groupsUnderWay = 0;
    };

    RequestPipeline(asio::any_io_executor executor, std::shared_ptr<ConnectionPool> pool, Origin origin,
                    PipelineLimits limits);

    // Queues `request`; true when a sender is to start for it.
    bool enqueue(GroupedRequest& request, Completion resume);
    // Sends what is queued, a group at a time, and resumes their reports,
    // until nothing is left.
    static asio::awaitable<void> sendQueued(std::shared_ptr<RequestPipeline> self);
    // The next group from the queue; none when it is empty, and then this
    // sender is no longer under way.
    std::vector<Queued> takeGroup();
    // Exchanges `group` and notes whether the service answered it fast.
    asio::awaitable<void> exchangeTimed(std::span<GroupedRequest* const> group);

    const asio::any_io_executor executor_;
    const std::shared_ptr<ConnectionPool> pool_;
    const Origin origin_;
    const PipelineLimits limits_;
    std::atomic<bool> serviceFast_{false};  // until an exchange shows it
    Locked<Queue> queue_;
};

}  // namespace kestrum::report
