/*
 * Tries the open once directly, then from a coroutine on a timer until the records have a
 * database; an open one is never replaced here.
 */
#include "startup/record_database_opener.hpp"

#include "common/log.hpp"

namespace kestrum {

bool RecordDatabaseOpener::tryOpen() {
    if (records_.database() != nullptr) return true;
    store::Database* opened = store::initDnsDb(cache_, log_, &lastFailure_);
    if (opened == nullptr) return false;
    records_.setDatabase(opened);
    return true;
}

void RecordDatabaseOpener::keepTrying(asio::io_context& context) {
    if (records_.database() != nullptr) return;
    asio::co_spawn(context, retryUntilOpen(), asio::detached);
}

asio::awaitable<void> RecordDatabaseOpener::retryUntilOpen() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waits before the first try, since start-up calls tryOpen() just before keepTrying().
    do {
        timer.expires_after(retryInterval_);
        co_await timer.async_wait(asio::use_awaitable);
    } while (!tryOpen());
}

}  // namespace kestrum
