/*
 * Runs one report as a loop in which each turn sends a request and either returns a result or
 * follows a redirect. The url, referer and post variables carry the state from one turn to the
 * next, and the deadline stays the same throughout.
 */
#include "report/report_exchange.hpp"

#include "report/request_bytes.hpp"
#include "report/request_group.hpp"

namespace kestrum::report {
namespace {

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

asio::awaitable<metrics::ReportResult> exchangeReport(std::shared_ptr<RequestPipeline> pipeline,
                                                      std::shared_ptr<ConnectionPool> pool, HttpUrl url,
                                                      std::string body, Clock::time_point deadline) {
    using metrics::ReportResult;
    bool post = true;
    std::string referer;
    for (int redirects = 0;;) {
        // The request only views these bytes, so they must live until the exchange has ended.
        const std::string bytes = requestBytes(url, referer, post ? &body : nullptr);
        GroupedRequest request{.bytes = bytes, .deadline = deadline};
        if (redirects == 0) {
            co_await pipeline->send(request);
        } else {
            // A redirect may lead to another origin, which the pipeline does not serve.
            const Origin origin{url.host, url.port};
            GroupedRequest* alone[] = {&request};
            co_await exchangeGroup(*pool, origin, alone);
        }
        if (!request.head) co_return request.failure;
        const ResponseHead& head = *request.head;
        if (!isRedirectStatus(head.status) || head.location.empty()) {
            co_return head.status < 400 ? ReportResult::sent : ReportResult::failed;
        }
        // Counted before following: nine redirects are followed, the tenth ends the report.
        if (++redirects >= kMaxRedirectAnswers) co_return ReportResult::failed;
        auto next = resolveLocation(url, head.location);
        if (!next) co_return ReportResult::failed;
        // Taken before url is overwritten, as it names the address that redirected.
        referer = url.text();
        url = std::move(*next);
        // Never set back to true, so a 307 after a 302 stays a GET.
        if (head.status != 307 && head.status != 308) post = false;  // 301, 302, 303: GET without a body
    }
}

}  // namespace kestrum::report
