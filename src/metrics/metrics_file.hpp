// The file the monitoring system reads: replaced whole each time, so a reader
// never sees half of it.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrum {
class Logger;
}

namespace kestrum::metrics {

inline constexpr std::string_view kMetricsFile = "/run/kestrum-dns/metrics.prom";

// Writes `text` to a temporary file beside `path` and renames it over `path`,
// creating the directory (mode 0755) when missing. The file is mode 0644: the
// exporter runs as a user of its own.
MaybeError replaceFile(const std::string& path, std::string_view text);

// replaceFile with one log line when writing starts to fail (not one per
// attempt); the server goes on either way.
class MetricsFile {
public:
    MetricsFile(std::string path, Logger& log) : path_(std::move(path)), log_(log) {}
    void write(std::string_view text);

private:
    std::string path_;
    Logger& log_;
    bool failing_ = false;
};

}  // namespace kestrum::metrics
