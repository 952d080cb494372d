// The resumption of one suspended coroutine, handed to whichever thread
// ends its wait (a freed connection, room in the log, a deadline) and posted
// from there to the executor the coroutine runs on.
#pragma once

#include <memory>
#include <utility>

#include "common/asio.hpp"

namespace kestrum {

class Completion {
public:
    // Keeps the handler's executor busy (so its event loop does not run out of
    // work) until the completion is posted.
    template <class Handler>
    explicit Completion(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    // Posts the handler to its executor; callable once, from any thread.
    void post() {
        if (auto impl = std::move(impl_)) impl->post();
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post() = 0;
    };

    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler h)
            : work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
              handler(std::move(h)) {}
        void post() override { asio::post(work, std::move(handler)); }

        decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                              asio::execution::outstanding_work.tracked)) work;
        Handler handler;
    };

    std::unique_ptr<Base> impl_;
};

// Suspends the calling coroutine and hands its Completion to `park`, which
// stores it where the one who ends the wait finds it (or posts it at once).
// The coroutine resumes once the Completion is posted.
template <class Park>
asio::awaitable<void> suspendUntilPosted(Park park) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&park](auto handler) { park(Completion(std::move(handler))); }, asio::use_awaitable);
}

}  // namespace kestrum
