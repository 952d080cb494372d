// A thread that joins the event loop only while the loop's own threads are
// held up and joining can help.
#pragma once

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "common/asio.hpp"

namespace kestrum::transport {

// Looks every few milliseconds at the CPU time the loop's threads used.
// When they have been working for a while, it runs the loop beside them if
// - the loop was slow to take new work: a lookup that runs long (a name with
//   a huge list) holds its thread, and no reply should wait for it; or
// - they were busy all the time and a core of the host is idle: more
//   queries than they can take;
// and leaves once they have time to spare again. Busy threads on a host
// with no core to spare are left alone: a thread more there only takes
// batches from them and wakes them for each.
class LoopHelper {
public:
    LoopHelper(asio::io_context& context, const std::vector<std::thread::native_handle_type>& loopThreads);
    // Stops looking and leaves the loop.
    ~LoopHelper();

    LoopHelper(const LoopHelper&) = delete;
    LoopHelper& operator=(const LoopHelper&) = delete;

private:
    void run(std::stop_token stop);

    asio::io_context& context_;
    std::vector<clockid_t> loopClocks_;  // the CPU-time clocks of the loop's threads
    std::jthread thread_;  // last: it uses the members above
};

// Whether the calling thread is a loop's helper: it runs the loop's work,
// but proves nothing about the loop's own threads.
bool onLoopHelper();

}  // namespace kestrum::transport
