// Requests to one origin written together on one connection, and their
// responses read back in the order sent (HTTP/1.1 pipelining). A group of one
// is the plain exchange of one request.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "common/asio.hpp"
#include "metrics/counters.hpp"
#include "report/connection_pool.hpp"
#include "report/response_head.hpp"

namespace kestrum::report {

struct GroupedRequest {
    std::string_view bytes;
    Clock::time_point deadline;
    // The outcome, once the group's exchange has ended: the response head,
    // or nothing, and then `failure` says how it failed.
    std::optional<ResponseHead> head{};
    metrics::ReportResult failure = metrics::ReportResult::failed;
};

// Ends when every request of `group` has its outcome. The group gives up at
// the earliest deadline among its requests. A request is written again only
// when the service cannot have taken it: no byte of it went out, or the
// service closed the connection with the answer to one before it.
asio::awaitable<void> exchangeGroup(ConnectionPool& pool, const Origin& origin, std::span<GroupedRequest* const> group);

}  // namespace kestrum::report
