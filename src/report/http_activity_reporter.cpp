#include "report/http_activity_reporter.hpp"

#include <utility>

#include "report/activity_body.hpp"

namespace kestrum::report {

HttpActivityReporter::HttpActivityReporter(ReporterSettings settings)
    : exchangeSettings_{std::move(settings.endpoint), settings.exchangeBound}, engine_(settings.idleTimeout) {}

asio::awaitable<void> HttpActivityReporter::reportActivityLog(std::string type, std::string message) {
    auto exchange = ReportExchange::create(exchangeSettings_, activityBody(type, message), engine_.takeEasy());
    if (!exchange) co_return;  // the entry is lost, quietly
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler, std::unique_ptr<ReportExchange> submitted) {
            engine_.submit(std::move(submitted), Completion(std::move(handler)));
        },
        asio::use_awaitable, std::move(*exchange));
}

}  // namespace kestrum::report
