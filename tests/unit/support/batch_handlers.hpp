// Batch handlers made of functions, for tests and benchmarks.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "query/reply_writer.hpp"

namespace kestrum::test_support {

// For a handler that gains nothing from seeing the queries of a batch together.
class EachOnItsOwn final : public query::QueryBatchHandler {
public:
    using PerQuery = std::function<asio::awaitable<void>(query::ReplyWriter&, const dns::Message&)>;

    explicit EachOnItsOwn(PerQuery perQuery) : perQuery_(std::move(perQuery)) {}

    // Each query but the last on a task of its own, the last on this one: a
    // batch of one returns once it is answered, as the real handler's does.
    asio::awaitable<void> handleDNSQueries(std::vector<query::ReceivedQuery> queries) override {
        if (queries.empty()) co_return;
        const auto executor = co_await asio::this_coro::executor;
        for (std::size_t i = 0; i + 1 < queries.size(); ++i) {
            asio::co_spawn(executor, answer(perQuery_, std::move(queries[i])), asio::detached);
        }
        co_await answer(perQuery_, std::move(queries.back()));
    }

private:
    // Takes the function by value: a spawned task may outlive this object's turn.
    static asio::awaitable<void> answer(PerQuery perQuery, query::ReceivedQuery received) {
        co_await perQuery(*received.writer, received.query);
    }

    PerQuery perQuery_;
};

// For a test that looks at the batches themselves.
class BatchFunction final : public query::QueryBatchHandler {
public:
    using Function = std::function<asio::awaitable<void>(std::vector<query::ReceivedQuery>)>;

    explicit BatchFunction(Function function) : function_(std::move(function)) {}

    asio::awaitable<void> handleDNSQueries(std::vector<query::ReceivedQuery> queries) override {
        return function_(std::move(queries));
    }

private:
    Function function_;
};

}  // namespace kestrum::test_support
