/*
 * Sends a report's request either alone or through a shared queue, depending on how the last
 * exchange went. On the queued path send suspends its caller, enqueue decides whether a new sender
 * is needed, and sendQueued drains the queue group by group, resuming the callers after each. Both
 * paths end in exchangeTimed, which sets the flag that send reads for the next request.
 */
#include "report/request_pipeline.hpp"

#include <algorithm>
#include <utility>

namespace kestrum::report {

std::shared_ptr<RequestPipeline> RequestPipeline::create(asio::any_io_executor executor,
                                                         std::shared_ptr<ConnectionPool> pool, Origin origin,
                                                         PipelineLimits limits) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<RequestPipeline>(
        new RequestPipeline(std::move(executor), std::move(pool), std::move(origin), limits));
}

RequestPipeline::RequestPipeline(asio::any_io_executor executor, std::shared_ptr<ConnectionPool> pool, Origin origin,
                                 PipelineLimits limits)
    : executor_(std::move(executor)), pool_(std::move(pool)), origin_(std::move(origin)), limits_(limits) {}

asio::awaitable<void> RequestPipeline::send(GroupedRequest& request) {
    // The flag starts false, so the first request goes alone and its timing decides whether later
    // ones queue.
    if (limits_.maxGroup <= 1 || !serviceFast_.load(std::memory_order_relaxed)) {
        GroupedRequest* alone[] = {&request};
        co_await exchangeTimed(alone);
        co_return;
    }
    // Queued behind work already posted (the other hits of the same batch)
    // or behind the groups under way, then sent with whatever joined it.
    co_await suspendUntilPosted([this, &request](Completion resume) {
        // Once queued, the report may resume and end on another thread, and
        // this closure with it: nothing of the closure is touched after that.
        auto self = shared_from_this();
        if (self->enqueue(request, std::move(resume))) {
            asio::co_spawn(self->executor_, sendQueued(self), asio::detached);
        }
    });
}

bool RequestPipeline::enqueue(GroupedRequest& request, Completion resume) {
    auto queue = queue_.lock();
    queue->waiting.push_back({&request, std::move(resume)});
    // With maxGroup 32 and one group under way, the 32nd waiting request starts a second sender;
    // with 8 under way it just waits.
    const bool wholeGroupWaits = queue->waiting.size() >= limits_.maxGroup;
    if (queue->groupsUnderWay > 0 && !(wholeGroupWaits && queue->groupsUnderWay < limits_.maxGroupsUnderWay)) {
        return false;
    }
    // Raised under the lock that made the decision, so two callers cannot both find no group under
    // way.
    ++queue->groupsUnderWay;
    return true;
}

asio::awaitable<void> RequestPipeline::sendQueued(std::shared_ptr<RequestPipeline> self) {
    for (std::vector<Queued> taken = self->takeGroup(); !taken.empty(); taken = self->takeGroup()) {
        std::vector<GroupedRequest*> group;
        group.reserve(taken.size());
        for (const Queued& queued : taken) group.push_back(queued.request);
        co_await self->exchangeTimed(group);
        // Resumed only after the exchange, because a resumed report may end and take its request
        // with it.
        for (Queued& queued : taken) queued.resume.post();
    }
}

std::vector<RequestPipeline::Queued> RequestPipeline::takeGroup() {
    auto queue = queue_.lock();
    auto& waiting = queue->waiting;
    const auto count = static_cast<std::ptrdiff_t>(std::min(waiting.size(), limits_.maxGroup));
    std::vector<Queued> taken(std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.begin() + count));
    waiting.erase(waiting.begin(), waiting.begin() + count);
    // Lowered under the same lock that found the queue empty: a request queued afterwards sees the
    // new count and starts a sender, instead of waiting for one that has finished.
    if (taken.empty()) --queue->groupsUnderWay;
    return taken;
}

asio::awaitable<void> RequestPipeline::exchangeTimed(std::span<GroupedRequest* const> group) {
    const auto start = Clock::now();
    co_await exchangeGroup(*pool_, origin_, group);
    const bool answered = std::all_of(group.begin(), group.end(), [](const GroupedRequest* r) { return r->head.has_value(); });
    // One request without a head marks the whole group as not fast. Relaxed order is enough, as
    // the flag only picks a path and publishes no other data.
    serviceFast_.store(answered && Clock::now() - start <= limits_.fastExchange, std::memory_order_relaxed);
}

}  // namespace kestrum::report
