// Whether every thread of the event loop is still turning: the proof the
// watchdog asks for before it is fed.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/asio.hpp"

namespace kestrum {

// Posts `threads` heartbeats to `context`; each holds the thread that runs it
// until all have been taken, so they prove `threads` different threads each
// finished what it was doing (the loop's helper hands them on). True when
// that happened within `limit`; a stuck thread makes it false, and the
// others wait `limit` at most.
bool everyThreadTurns(asio::io_context& context, std::size_t threads, std::chrono::milliseconds limit);

}  // namespace kestrum
