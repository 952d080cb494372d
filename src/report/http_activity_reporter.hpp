// Posts activity entries to the management service over HTTP/1.1, on the
// event loop of the caller: no thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "report/activity_reporter.hpp"
#include "report/connection_pool.hpp"
#include "report/http_url.hpp"
#include "report/request_pipeline.hpp"

namespace kestrum::report {

inline constexpr const char* kManagementEndpoint = "http://localhost:4050/api/internal/log/add";

struct ReporterSettings {
    std::string endpoint = kManagementEndpoint;
    // Whole exchange, connecting and redirects included: a service that
    // accepts and never answers holds a DNS reply back no longer than this.
    std::chrono::milliseconds exchangeBound{5000};
    std::chrono::milliseconds idleTimeout{90'000};
    // Connections open at once; a report beyond them waits for one to come
    // free, within its bound.
    std::size_t maxConnections = halfTheOpenFileLimit();
    // How a host name is looked up, and how long the answer for a host a
    // redirect names is kept, found or not.
    LookUp lookUp = systemLookUp;
    std::chrono::milliseconds rememberedLookUps{30'000};
    // When reports share a write and a connection.
    PipelineLimits pipeline{};
};

class HttpActivityReporter final : public ActivityReporter {
public:
    // Connections and timers live on `executor`, the event loop of the server.
    explicit HttpActivityReporter(asio::any_io_executor executor, ReporterSettings settings = {});
    // Ends every report still under way: their callers resume.
    ~HttpActivityReporter() override;
    HttpActivityReporter(const HttpActivityReporter&) = delete;
    HttpActivityReporter& operator=(const HttpActivityReporter&) = delete;

    asio::awaitable<void> reportActivityLog(std::string type, std::string message) override;

private:
    std::optional<HttpUrl> endpoint_;  // nothing when the setting is not an http:// address
    std::chrono::milliseconds exchangeBound_;
    std::shared_ptr<ConnectionPool> pool_;
    std::shared_ptr<RequestPipeline> pipeline_;
};

}  // namespace kestrum::report
