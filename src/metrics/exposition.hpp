// The counters in Prometheus text exposition format (version 0.0.4), as the
// node exporter's textfile collector reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "metrics/counters.hpp"

namespace kestrum::metrics {

// Values read at the moment of writing rather than counted.
struct Gauges {
    std::uint64_t logLinesWaiting = 0;
    std::uint64_t logBytesWaiting = 0;
    std::optional<std::uint64_t> residentMemoryBytes;  // nothing when it could not be read
    std::optional<std::uint64_t> openFileDescriptors;
    std::int64_t startTimeSeconds = 0;  // since the Unix epoch
};

std::string expositionText(const Totals& totals, const Gauges& gauges);

}  // namespace kestrum::metrics
