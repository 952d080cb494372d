// A stand-in for the query handler whose behaviour the question type picks.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "dns/name.hpp"
#include "support/batch_handlers.hpp"
#include "transport/intake.hpp"

namespace kestrum::test_support {

inline constexpr std::uint16_t kEchoType = 1;        // a reply repeating the question
inline constexpr std::uint16_t kSilentType = 10;     // no reply at all
inline constexpr std::uint16_t kBigType = 65281;     // a reply of exactly 1,500 bytes
inline constexpr std::uint16_t kHugeType = 65282;    // a reply too long for any message
inline constexpr std::uint16_t kLargeType = 65283;   // a reply of about 60,000 bytes
inline constexpr std::size_t kBigReplySize = 1500;

class ScriptedHandler {
public:
    // Each query waits this long before it is answered.
    std::chrono::milliseconds delay{0};

    // The handler as the listeners take it: each query of a batch on a task of its own.
    query::QueryBatchHandler& batches() { return each_; }

    std::vector<dns::Message> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<MaybeError> writeResults() const {
        std::lock_guard lock(mutex_);
        return writeResults_;
    }
    int mostAtOnce() const {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

private:
    asio::awaitable<void> handle(query::ReplyWriter& writer, const dns::Message& query) {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(query);
            mostAtOnce_ = std::max(mostAtOnce_, ++running_);
        }
        if (delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        const std::uint16_t type = query.questions.front().type;
        MaybeError result;
        if (type != kSilentType) result = co_await writer.write(replyTo(query));
        std::lock_guard lock(mutex_);
        --running_;
        if (type != kSilentType) writeResults_.push_back(result);
    }

    static dns::Message replyTo(const dns::Message& query) {
        dns::Message reply;
        reply.header.id = query.header.id;
        reply.header.qr = true;
        reply.questions = query.questions;
        const dns::Question& q = query.questions.front();
        const std::size_t nameSize = dns::textNameToWire(q.name)->size();
        auto addRecord = [&](std::size_t dataSize) {
            reply.answers.push_back({q.name, q.type, 1, 60, std::vector<std::uint8_t>(dataSize, 0xAB)});
        };
        if (q.type == kBigType) addRecord(kBigReplySize - dns::kHeaderSize - (nameSize + 4) - (nameSize + 10));
        if (q.type == kLargeType) addRecord(60000);
        if (q.type == kHugeType) {
            addRecord(40000);
            addRecord(40000);
        }
        return reply;
    }

    test_support::EachOnItsOwn each_{
        [this](query::ReplyWriter& writer, const dns::Message& query) { return handle(writer, query); }};
    mutable std::mutex mutex_;
    std::vector<dns::Message> seen_;
    std::vector<MaybeError> writeResults_;
    int running_ = 0;
    int mostAtOnce_ = 0;
};

}  // namespace kestrum::test_support
