// An activity reporter that sends nothing, for tests that only need one.
#pragma once

#include <string>

#include "common/asio.hpp"
#include "report/activity_reporter.hpp"

namespace kestrum::test_support {

class QuietReporter final : public report::ActivityReporter {
public:
    asio::awaitable<void> reportActivityLog(std::string, std::string) override { co_return; }
};

}  // namespace kestrum::test_support
