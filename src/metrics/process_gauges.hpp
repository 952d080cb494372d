// The process's own standard gauges, read from /proc.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrum::metrics {

std::optional<std::uint64_t> residentMemoryBytes();
std::optional<std::uint64_t> openFileDescriptors();

}  // namespace kestrum::metrics
