// Activity reports to the management service.
#pragma once

#include <string>

#include "common/asio.hpp"

namespace kestrum::report {

class ActivityReporter {
public:
    virtual ~ActivityReporter() = default;
    // Completes when the report's exchange has ended, whatever its outcome.
    // Never fails, never logs; holds no thread while it waits.
    virtual asio::awaitable<void> reportActivityLog(std::string type, std::string message) = 0;
};

}  // namespace kestrum::report
