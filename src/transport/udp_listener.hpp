// The UDP listener: one socket, one receive loop, one task per received
// batch, and the writer of its replies.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/asio.hpp"
#include "common/result.hpp"
#include "transport/buffer_pool.hpp"
#include "transport/datagram_io.hpp"
#include "transport/intake.hpp"
#include "transport/listen_address.hpp"
#include "transport/stop_signal.hpp"
#include "transport/task_counter.hpp"
#include "transport/udp_reply_group.hpp"

namespace kestrum::transport {

class UdpListener;

// One query's writer. It holds the listener and counts as one of its tasks
// until the reply is handed to the listener's reply group, since a local
// hit's reply may be written after its batch is done.
class UdpReplyWriter final : public query::ReplyWriter {
public:
    UdpReplyWriter(std::shared_ptr<UdpListener> listener, const ReceivedDatagram& datagram);

    // Whole, whatever its size: no truncation, TC left as the handler set it.
    asio::awaitable<MaybeError> write(const dns::Message& reply) override;

private:
    std::shared_ptr<UdpListener> listener_;
    TaskCounter::Guard guard_;
    PeerAddress peer_;
    std::optional<asio::ip::address> local_;
};

class UdpListener {
public:
    // Opens and binds the socket and asks for packet information. The error
    // text names the step that failed ("listen udp :53: bind: ...").
    // Replies waiting for send room are charged to `waitingWork` (if given),
    // and while it is full no datagram is taken.
    static Result<std::shared_ptr<UdpListener>> open(const asio::any_io_executor& executor,
                                                     const ListenAddress& address, query::QueryBatchHandler& handler,
                                                     WorkBudget* waitingWork = nullptr);

    // Receives until a failure that is not temporary or a stop, then waits
    // for the tasks still running (batches and replies not yet sent; at most
    // 2 s after a failure, so the fatal line is not held back) and returns
    // that failure (or nothing, after a stop).
    static asio::awaitable<MaybeError> serve(std::shared_ptr<UdpListener> self);

    // Stops receiving; the queries taken are still answered. From any thread.
    static void stop(std::shared_ptr<UdpListener> self);

    asio::ip::udp::endpoint localEndpoint() const { return socket_.local_endpoint(); }
    std::size_t runningTasks() const { return tasks_.running(); }

    UdpListener(asio::ip::udp::socket socket, ListenAddress address, query::QueryBatchHandler& handler,
                WorkBudget* waitingWork)
        : socket_(std::move(socket)), address_(std::move(address)), handler_(handler), waitingWork_(waitingWork) {}

private:
    friend class UdpReplyWriter;

    struct Received {
        PooledBuffer buffer;
        ReceivedDatagram datagram;
    };

    // The datagrams of one receive call, each in a buffer of its own.
    static asio::awaitable<void> serveBatch(std::shared_ptr<UdpListener> self, TaskCounter::Guard guard,
                                            std::vector<Received> batch);

    // A reply joins its thread's group; the first of a group defers a send
    // (counted as a task until it is done) that takes every group, unless
    // another send took this group first.
    static void queueReply(const std::shared_ptr<UdpListener>& self, OutgoingDatagram datagram);
    // Sends a group at once, as far as the send buffer has room; what is
    // left goes on a task that waits for room.
    static void sendGroupNow(const std::shared_ptr<UdpListener>& self, std::vector<OutgoingDatagram> group);

    asio::ip::udp::socket socket_;
    ListenAddress address_;
    query::QueryBatchHandler& handler_;
    WorkBudget* waitingWork_;
    BufferPool pool_;
    TaskCounter tasks_;
    UdpReplyGroups replies_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> receiving_{true};
};

// Opens, calls `onBound` (if given), then serves until `stop` (if given) is
// requested: the whole life of the listener as one task. Nothing after a stop.
asio::awaitable<MaybeError> runUdpListener(ListenAddress address, query::QueryBatchHandler& handler,
                                           std::function<void()> onBound = {}, StopSignal* stop = nullptr,
                                           WorkBudget* waitingWork = nullptr);

}  // namespace kestrum::transport
