#include "report/report_exchange.hpp"

#include <array>
#include <optional>

#include "report/request_bytes.hpp"
#include "report/response_head.hpp"

namespace kestrum::report {
namespace {

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

asio::awaitable<bool> writeRequest(ConnectionPool::Lease& lease, ConnectionPool& pool, const std::string& request,
                                   Clock::time_point deadline) {
    for (;;) {
        if (!lease.reused()) {
            const bool connected = co_await pool.connect(lease, deadline);
            if (!connected) co_return false;
        }
        lease.setDeadline(deadline);
        boost::system::error_code error;
        const std::size_t written = co_await asio::async_write(lease.socket(), asio::buffer(request),
                                                               asio::redirect_error(asio::use_awaitable, error));
        if (!error) co_return true;
        // Only a request of which not a byte went out may go again, on a new
        // connection: the service may have taken any part of it as an entry.
        if (written > 0 || !lease.reused()) co_return false;
        lease.renew();
    }
}

// How a failed exchange ended: its deadline or the service's fault.
metrics::ReportResult failureBy(Clock::time_point deadline) {
    return Clock::now() >= deadline ? metrics::ReportResult::timed_out : metrics::ReportResult::failed;
}

// Sends `request` and reads the whole response; its head, or nothing when
// the exchange failed, and then `failure` says how.
asio::awaitable<std::optional<ResponseHead>> sendOnce(ConnectionPool& pool, const HttpUrl& url,
                                                      const std::string& request, Clock::time_point deadline,
                                                      metrics::ReportResult& failure) {
    const Origin origin{url.host, url.port};
    failure = metrics::ReportResult::failed;
    auto lease = co_await pool.acquire(origin, deadline);
    if (!lease) {
        // A wait for a connection ends past the deadline only when every one
        // the descriptor budget allows stayed busy: the report's bound passed.
        if (Clock::now() >= deadline) failure = metrics::ReportResult::timed_out;
        co_return std::nullopt;
    }
    const bool written = co_await writeRequest(lease, pool, request, deadline);
    if (!written) {
        failure = failureBy(deadline);
        co_return std::nullopt;
    }

    ResponseReader reader;
    std::array<char, 4096> buffer;
    for (;;) {
        boost::system::error_code error;
        const std::size_t got = co_await lease.socket().async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        auto progress = got > 0                          ? reader.feed({buffer.data(), got})
                        : error == asio::error::eof      ? reader.feedEnd()
                                                         : ResponseReader::Progress::Malformed;
        if (progress == ResponseReader::Progress::Done) break;
        if (progress == ResponseReader::Progress::Malformed || error) {
            failure = failureBy(deadline);
            co_return std::nullopt;
        }
    }
    lease.clearDeadline();
    if (reader.connectionReusable()) lease.keep();
    co_return reader.head();
}

}  // namespace

asio::awaitable<metrics::ReportResult> exchangeReport(std::shared_ptr<ConnectionPool> pool, HttpUrl url,
                                                      std::string body, Clock::time_point deadline) {
    using metrics::ReportResult;
    bool post = true;
    std::string referer;
    for (int redirects = 0;;) {
        const std::string request = requestBytes(url, referer, post ? &body : nullptr);
        ReportResult failure = ReportResult::failed;
        auto head = co_await sendOnce(*pool, url, request, deadline, failure);
        if (!head) co_return failure;
        if (!isRedirectStatus(head->status) || head->location.empty()) {
            co_return head->status < 400 ? ReportResult::sent : ReportResult::failed;
        }
        if (++redirects >= kMaxRedirectAnswers) co_return ReportResult::failed;
        auto next = resolveLocation(url, head->location);
        if (!next) co_return ReportResult::failed;
        referer = url.text();
        url = std::move(*next);
        if (head->status != 307 && head->status != 308) post = false;  // 301, 302, 303: GET without a body
    }
}

}  // namespace kestrum::report
