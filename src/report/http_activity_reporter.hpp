// Posts activity entries to the management service over HTTP/1.1.
#pragma once

#include <chrono>
#include <string>

#include "report/activity_reporter.hpp"
#include "report/report_engine.hpp"
#include "report/report_exchange.hpp"

namespace kestrum::report {

inline constexpr const char* kManagementEndpoint = "http://localhost:4050/api/internal/log/add";

struct ReporterSettings {
    std::string endpoint = kManagementEndpoint;
    // Whole exchange, connecting included: a service that accepts and never
    // answers holds a DNS reply back no longer than this.
    std::chrono::milliseconds exchangeBound{5000};
    std::chrono::milliseconds idleTimeout{90'000};
};

class HttpActivityReporter final : public ActivityReporter {
public:
    explicit HttpActivityReporter(ReporterSettings settings = {});

    asio::awaitable<void> reportActivityLog(std::string type, std::string message) override;

private:
    ExchangeSettings exchangeSettings_;
    ReportEngine engine_;
};

}  // namespace kestrum::report
