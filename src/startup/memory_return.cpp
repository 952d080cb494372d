#include "startup/memory_return.hpp"

#include <malloc.h>

namespace kestrum {
namespace {

void returnFreedMemory(std::size_t threshold) {
    // Free bytes in the arenas, whether in small or in large chunks.
    const struct mallinfo2 info = mallinfo2();
    if (info.fordblks >= threshold) malloc_trim(0);
}

asio::awaitable<void> returnFreedMemoryEvery(std::function<void()> releaseCaches,
                                             std::chrono::steady_clock::duration interval, std::size_t threshold) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
        if (releaseCaches) releaseCaches();
        returnFreedMemory(threshold);
    }
}

}  // namespace

void startReturningFreedMemory(asio::io_context& context, std::function<void()> releaseCaches,
                               std::chrono::steady_clock::duration interval, std::size_t threshold) {
    asio::co_spawn(context, returnFreedMemoryEvery(std::move(releaseCaches), interval, threshold), asio::detached);
}

}  // namespace kestrum
