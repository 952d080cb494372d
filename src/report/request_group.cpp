#include "report/request_group.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace kestrum::report {
namespace {

using Group = std::span<GroupedRequest* const>;

Clock::time_point earliestDeadline(Group group) {
    Clock::time_point earliest = Clock::time_point::max();
    for (const GroupedRequest* request : group) earliest = std::min(earliest, request->deadline);
    return earliest;
}

// How a failed exchange ended: its deadline or the service's fault.
metrics::ReportResult failureBy(Clock::time_point deadline) {
    return Clock::now() >= deadline ? metrics::ReportResult::timed_out : metrics::ReportResult::failed;
}

void failAll(Group group, metrics::ReportResult failure) {
    for (GroupedRequest* request : group) request->failure = failure;
}

asio::awaitable<bool> writeGroup(ConnectionPool::Lease& lease, ConnectionPool& pool, Group group,
                                 Clock::time_point deadline) {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(group.size());
    for (const GroupedRequest* request : group) buffers.push_back(asio::buffer(request->bytes));
    for (;;) {
        if (!lease.reused()) {
            const bool connected = co_await pool.connect(lease, deadline);
            if (!connected) co_return false;
        }
        lease.setDeadline(deadline);
        boost::system::error_code error;
        const std::size_t written =
            co_await asio::async_write(lease.socket(), buffers, asio::redirect_error(asio::use_awaitable, error));
        if (!error) co_return true;
        // Only requests of which not a byte went out may go again, on a new
        // connection: the service may have taken any part of one as an entry.
        if (written > 0 || !lease.reused()) co_return false;
        lease.renew();
    }
}

// Reads the responses in order and gives each request its outcome; says how
// many from the front have one. Those after it were never read: the service
// closed the connection with the answer before them.
asio::awaitable<std::size_t> readResponses(ConnectionPool::Lease& lease, Group group, Clock::time_point deadline) {
    std::array<char, 4096> buffer;
    std::string beyond;  // bytes read past the last response done
    for (std::size_t i = 0; i < group.size(); ++i) {
        ResponseReader reader;
        auto progress = beyond.empty() ? ResponseReader::Progress::NeedMore : reader.feed(beyond);
        while (progress == ResponseReader::Progress::NeedMore) {
            boost::system::error_code error;
            const std::size_t got = co_await lease.socket().async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
            progress = got > 0                     ? reader.feed({buffer.data(), got})
                       : error == asio::error::eof ? reader.feedEnd()
                                                   : ResponseReader::Progress::Malformed;
            if (progress != ResponseReader::Progress::Done && error) progress = ResponseReader::Progress::Malformed;
        }
        if (progress == ResponseReader::Progress::Malformed) {
            failAll(group.subspan(i), failureBy(deadline));
            co_return group.size();
        }
        group[i]->head = reader.head();
        beyond = reader.takeTrailing();
        if (!reader.keepsAlive()) co_return i + 1;
    }
    lease.clearDeadline();
    // Anything after the last response is no answer to a request of ours.
    if (beyond.empty()) lease.keep();
    co_return group.size();
}

}  // namespace

asio::awaitable<void> exchangeGroup(ConnectionPool& pool, const Origin& origin, Group group) {
    while (!group.empty()) {
        const Clock::time_point deadline = earliestDeadline(group);
        auto lease = co_await pool.acquire(origin, deadline);
        if (!lease) {
            // A wait for a connection ends past the deadline only when every one
            // the descriptor budget allows stayed busy: the report's bound passed.
            failAll(group, failureBy(deadline));
            co_return;
        }
        if (!co_await writeGroup(lease, pool, group, deadline)) {
            failAll(group, failureBy(deadline));
            co_return;
        }
        group = group.subspan(co_await readResponses(lease, group, deadline));
    }
}

}  // namespace kestrum::report
