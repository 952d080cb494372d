/*
 * Turns each activity entry into one exchange with the configured endpoint and counts its result.
 * The pool and the pipeline are shared with running exchanges, so destroying the reporter stops
 * the pool but frees neither while an exchange still holds it.
 */
#include "report/http_activity_reporter.hpp"

#include <utility>

#include "report/activity_body.hpp"
#include "report/report_exchange.hpp"

namespace kestrum::report {

namespace {

Origin originOf(const std::optional<HttpUrl>& url) { return url ? Origin{url->host, url->port} : Origin{}; }

}  // namespace

// Members initialise in the header's order, which this relies on: endpoint_ is parsed before
// originOf reads it, and pool_ copies `executor` before pipeline_ moves it away.
HttpActivityReporter::HttpActivityReporter(asio::any_io_executor executor, ReporterSettings settings)
    : endpoint_(parseHttpUrl(settings.endpoint)),
      exchangeBound_(settings.exchangeBound),
      pool_(ConnectionPool::create(executor,
                                   {.maxConnections = settings.maxConnections, .idleTimeout = settings.idleTimeout},
                                   {.endpoint = originOf(endpoint_),
                                    .lookUp = std::move(settings.lookUp),
                                    .remembered = settings.rememberedLookUps})),
      pipeline_(RequestPipeline::create(std::move(executor), pool_, originOf(endpoint_), settings.pipeline)) {}

HttpActivityReporter::~HttpActivityReporter() { pool_->stop(); }

asio::awaitable<void> HttpActivityReporter::reportActivityLog(std::string type, std::string message) {
    if (!endpoint_) {
        // An unusable endpoint setting shows up as failed reports, not as an error at
        // construction.
        metrics::countReport(metrics::ReportResult::failed);
        co_return;
    }
    // The exchange holds the pool, the pipeline and its own copies: the
    // reporter may go away before it ends.
    const metrics::ReportResult result = co_await exchangeReport(pipeline_, pool_, *endpoint_, activityBody(type, message),
                                                                 Clock::now() + exchangeBound_);
    metrics::countReport(result);
}

}  // namespace kestrum::report
