// Fixed-size receive buffers, reused so a datagram costs no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kestrum::transport {

inline constexpr std::size_t kDatagramBufferSize = 512;

class BufferPool;

// A buffer on loan; goes back to its pool when released or destroyed.
class PooledBuffer {
public:
    using Storage = std::array<std::uint8_t, kDatagramBufferSize>;

    PooledBuffer() = default;
    PooledBuffer(BufferPool* pool, std::unique_ptr<Storage> storage)
        : pool_(pool), storage_(std::move(storage)) {}
    PooledBuffer(PooledBuffer&&) noexcept = default;
    PooledBuffer& operator=(PooledBuffer&& other) noexcept {
        if (this != &other) {
            release();
            pool_ = other.pool_;
            storage_ = std::move(other.storage_);
        }
        return *this;
    }
    ~PooledBuffer() { release(); }

    std::span<std::uint8_t> bytes() { return *storage_; }
    void release();

private:
    BufferPool* pool_ = nullptr;
    std::unique_ptr<Storage> storage_;
};

class BufferPool {
public:
    // Keeps at most `maxIdle` buffers; any beyond that are freed on return.
    explicit BufferPool(std::size_t maxIdle = 1024) : maxIdle_(maxIdle) {}

    PooledBuffer take();
    std::size_t idleCount() const;

private:
    friend class PooledBuffer;
    void giveBack(std::unique_ptr<PooledBuffer::Storage> storage);

    std::size_t maxIdle_;
    mutable std::mutex mutex_;  // guards idle_
    std::vector<std::unique_ptr<PooledBuffer::Storage>> idle_;
};

}  // namespace kestrum::transport
