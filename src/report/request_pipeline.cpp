#include "report/request_pipeline.hpp"

#include <algorithm>
#include <utility>

namespace kestrum::report {

std::shared_ptr<RequestPipeline> RequestPipeline::create(asio::any_io_executor executor,
                                                         std::shared_ptr<ConnectionPool> pool, Origin origin,
                                                         PipelineLimits limits) {
    return std::shared_ptr<RequestPipeline>(
        new RequestPipeline(std::move(executor), std::move(pool), std::move(origin), limits));
}

RequestPipeline::RequestPipeline(asio::any_io_executor executor, std::shared_ptr<ConnectionPool> pool, Origin origin,
                                 PipelineLimits limits)
    : executor_(std::move(executor)), pool_(std::move(pool)), origin_(std::move(origin)), limits_(limits) {}

asio::awaitable<void> RequestPipeline::send(GroupedRequest& request) {
    if (limits_.maxGroup <= 1 || !serviceFast_.load(std::memory_order_relaxed)) {
        GroupedRequest* alone[] = {&request};
        co_await exchangeTimed(alone);
        co_return;
    }
    // Queued behind work already posted (the other hits of the same batch),
    // then sent with whatever joined it by then.
    co_await suspendUntilPosted([this, &request](Completion resume) {
        bool first = false;
        {
            auto queued = queued_.lock();
            first = queued->empty();
            queued->push_back({&request, std::move(resume)});
        }
        if (first) asio::co_spawn(executor_, sendQueued(shared_from_this()), asio::detached);
    });
}

asio::awaitable<void> RequestPipeline::sendQueued(std::shared_ptr<RequestPipeline> self) {
    std::vector<Queued> taken;
    bool more = false;
    {
        auto queued = self->queued_.lock();
        const auto count = static_cast<std::ptrdiff_t>(std::min(queued->size(), self->limits_.maxGroup));
        taken.assign(std::make_move_iterator(queued->begin()), std::make_move_iterator(queued->begin() + count));
        queued->erase(queued->begin(), queued->begin() + count);
        more = !queued->empty();
    }
    // More than a group came: the rest go on another connection at once.
    if (more) asio::co_spawn(self->executor_, sendQueued(self), asio::detached);
    std::vector<GroupedRequest*> group;
    group.reserve(taken.size());
    for (const Queued& queued : taken) group.push_back(queued.request);
    co_await self->exchangeTimed(group);
    for (Queued& queued : taken) queued.resume.post();
}

asio::awaitable<void> RequestPipeline::exchangeTimed(std::span<GroupedRequest* const> group) {
    const auto start = Clock::now();
    co_await exchangeGroup(*pool_, origin_, group);
    const bool answered = std::all_of(group.begin(), group.end(), [](const GroupedRequest* r) { return r->head.has_value(); });
    serviceFast_.store(answered && Clock::now() - start <= limits_.fastExchange, std::memory_order_relaxed);
}

}  // namespace kestrum::report
