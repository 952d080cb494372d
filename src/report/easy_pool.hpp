// Easy handles kept from one report for the next.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "report/curl_handles.hpp"

namespace kestrum::report {

// A new easy handle allocates curl's transfer buffers anew, which costs more
// than a whole exchange on a kept-alive connection; a handle given back is
// reset (every option back to its default) and handed out again. Safe from
// any thread; a handle is used by one thread at a time.
class EasyPool {
public:
    explicit EasyPool(std::size_t maxIdle) : maxIdle_(maxIdle) {}

    // A reset handle, or a new one; null when curl cannot make one.
    EasyHandle take();
    // Kept for the next take, or cleaned up when maxIdle are kept already.
    void giveBack(EasyHandle easy);

    std::size_t idleCount();

private:
    const std::size_t maxIdle_;
    std::mutex mutex_;  // guards idle_
    std::vector<EasyHandle> idle_;
};

}  // namespace kestrum::report
