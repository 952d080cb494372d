/*
 * Hands out the handle given back last, or makes one when none is idle, holding the mutex only
 * around the list.
 */
#include "report/easy_pool.hpp"

namespace kestrum::report {

EasyHandle EasyPool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            EasyHandle easy = std::move(idle_.back());
            idle_.pop_back();
            return easy;
        }
    }
    initialiseCurlOnce();
    return EasyHandle(curl_easy_init());
}

void EasyPool::giveBack(EasyHandle easy) {
    if (!easy) return;
    // Reset before locking, so other threads do not wait for it.
    curl_easy_reset(easy.get());
    std::lock_guard lock(mutex_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(easy));
}

std::size_t EasyPool::idleCount() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace kestrum::report
