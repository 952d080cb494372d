/*
 * Lends buffers from a mutex-guarded stack, the last returned going out first, and allocates
 * outside the lock when none is idle.
 */
#include "transport/buffer_pool.hpp"

namespace kestrum::transport {

void PooledBuffer::release() {
    if (storage_ && pool_) pool_->giveBack(std::move(storage_));
    // When giveBack() took the storage this does nothing; it frees a buffer that has no pool.
    storage_.reset();
}

PooledBuffer BufferPool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto storage = std::move(idle_.back());
            idle_.pop_back();
            return PooledBuffer(this, std::move(storage));
        }
    }
    return PooledBuffer(this, std::make_unique<PooledBuffer::Storage>());
}

std::size_t BufferPool::idleCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void BufferPool::giveBack(std::unique_ptr<PooledBuffer::Storage> storage) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(storage));
}

}  // namespace kestrum::transport
