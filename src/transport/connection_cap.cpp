/*
 * Splits the open-file limit between its uses in integer arithmetic, with floors for small limits.
 */
#include "transport/connection_cap.hpp"

#include <algorithm>

namespace kestrum::transport {
namespace {

constexpr std::size_t kFixedReserve = 32;
constexpr std::size_t kReservePerThread = 8;
constexpr std::size_t kFewConnections = 4;

}  // namespace

std::size_t tcpConnectionCap(std::size_t openFileLimit, std::size_t threads) {
    const std::size_t reports = openFileLimit / 2;
    const std::size_t reserve = kFixedReserve + kReservePerThread * threads;
    const std::size_t rest = openFileLimit - reports;
    // Limit 1024, 4 threads: 512 - 64 = 448. The comparison keeps the unsigned subtraction from
    // wrapping.
    return rest > reserve ? rest - reserve : 1;
}

// A cap of 448 gives 112, 10 gives 4, 3 gives 3.
std::size_t tcpClientShare(std::size_t cap) { return std::min(cap, std::max(cap / 4, kFewConnections)); }

}  // namespace kestrum::transport
