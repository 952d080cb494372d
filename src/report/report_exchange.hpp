// One report's HTTP exchange: the request, and the redirects it is sent on
// again, all within one deadline.
#pragma once

#include <memory>
#include <string>

#include "common/asio.hpp"
#include "metrics/counters.hpp"
#include "report/connection_pool.hpp"
#include "report/http_url.hpp"
#include "report/request_pipeline.hpp"

namespace kestrum::report {

// The report gives up when the tenth redirect answer arrives.
inline constexpr int kMaxRedirectAnswers = 10;

// Posts `body` to `url` (through `pipeline`, which goes to that address),
// follows redirects, and ends quietly on any failure; says how it ended.
asio::awaitable<metrics::ReportResult> exchangeReport(std::shared_ptr<RequestPipeline> pipeline,
                                                      std::shared_ptr<ConnectionPool> pool, HttpUrl url,
                                                      std::string body, Clock::time_point deadline);

}  // namespace kestrum::report
