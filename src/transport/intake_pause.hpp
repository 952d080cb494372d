// Intake's side of the work budget: while it is full, no new work is taken
// from a socket, so queries wait (or are dropped) in the kernel, where the
// operator sees them, rather than in the server's memory.
#pragma once

#include <atomic>
#include <chrono>

#include "common/asio.hpp"
#include "common/work_budget.hpp"

namespace kestrum::transport {

// Returns at once while `budget` (if any) has room; otherwise once it has,
// or once `stopping` is set. Polled in short steps: the work that holds the
// budget ends on other tasks and threads, which do not know who waits.
asio::awaitable<void> pauseWhileFull(const WorkBudget* budget, const std::atomic<bool>& stopping);

}  // namespace kestrum::transport
