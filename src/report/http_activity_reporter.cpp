#include "report/http_activity_reporter.hpp"

#include <utility>

#include "report/activity_body.hpp"
#include "report/report_exchange.hpp"

namespace kestrum::report {

HttpActivityReporter::HttpActivityReporter(asio::any_io_executor executor, ReporterSettings settings)
    : endpoint_(parseHttpUrl(settings.endpoint)),
      exchangeBound_(settings.exchangeBound),
      pool_(ConnectionPool::create(
          std::move(executor), {.maxConnections = settings.maxConnections, .idleTimeout = settings.idleTimeout},
          {.endpoint = endpoint_ ? Origin{endpoint_->host, endpoint_->port} : Origin{},
           .lookUp = std::move(settings.lookUp),
           .remembered = settings.rememberedLookUps})) {}

HttpActivityReporter::~HttpActivityReporter() { pool_->stop(); }

asio::awaitable<void> HttpActivityReporter::reportActivityLog(std::string type, std::string message) {
    if (!endpoint_) {
        metrics::countReport(metrics::ReportResult::failed);
        co_return;
    }
    // The exchange holds the pool and its own copies: the reporter may go
    // away before it ends.
    const metrics::ReportResult result =
        co_await exchangeReport(pool_, *endpoint_, activityBody(type, message), Clock::now() + exchangeBound_);
    metrics::countReport(result);
}

}  // namespace kestrum::report
