// Reports to the endpoint that come in the same turn of the event loop go out
// together while the service answers fast: their requests share one write on
// one connection, and one packet each way carries several of them. Against a
// slow service every report keeps a connection of its own, so none waits
// behind another's answer.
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
    // A group forms only while the last exchange ended within this time.
    Clock::duration fastExchange = std::chrono::milliseconds(5);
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

    RequestPipeline(asio::any_io_executor executor, std::shared_ptr<ConnectionPool> pool, Origin origin,
                    PipelineLimits limits);

    // Sends the requests queued by now (up to a group) and resumes their reports.
    static asio::awaitable<void> sendQueued(std::shared_ptr<RequestPipeline> self);
    asio::awaitable<void> exchangeTimed(std::span<GroupedRequest* const> group);

    const asio::any_io_executor executor_;
    const std::shared_ptr<ConnectionPool> pool_;
    const Origin origin_;
    const PipelineLimits limits_;
    std::atomic<bool> serviceFast_{false};  // until an exchange shows it
    Locked<std::vector<Queued>> queued_;
};

}  // namespace kestrum::report
