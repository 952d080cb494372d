#include "transport/connection_cap.hpp"

#include <sys/resource.h>

#include <limits>

namespace kestrum::transport {
namespace {

constexpr std::size_t kFixedReserve = 32;
constexpr std::size_t kReservePerThread = 8;

}  // namespace

std::size_t tcpConnectionCap(std::size_t openFileLimit, std::size_t threads) {
    const std::size_t reports = openFileLimit / 2;
    const std::size_t reserve = kFixedReserve + kReservePerThread * threads;
    const std::size_t rest = openFileLimit - reports;
    return rest > reserve ? rest - reserve : 1;
}

std::size_t openFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace kestrum::transport
