// The UDP listener: one socket, one receive loop, one task per received batch.
#pragma once

#include <array>
#include <functional>
#include <memory>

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

class UdpListener {
public:
    // Opens and binds the socket and asks for packet information. The error
    // text names the step that failed ("listen udp :53: bind: ...").
    static Result<std::shared_ptr<UdpListener>> open(const asio::any_io_executor& executor,
                                                     const ListenAddress& address, query::QueryBatchFunction handler);

    // Receives until a failure that is not temporary or a stop, then waits
    // for the tasks still running (batches and replies not yet sent) and
    // returns that failure (or nothing, after a stop).
    static asio::awaitable<MaybeError> serve(std::shared_ptr<UdpListener> self);

    // Stops receiving; the queries taken are still answered. From any thread.
    static void stop(std::shared_ptr<UdpListener> self);

    asio::ip::udp::endpoint localEndpoint() const { return socket_.local_endpoint(); }
    std::size_t runningTasks() const { return tasks_.running(); }

    UdpListener(asio::ip::udp::socket socket, ListenAddress address, query::QueryBatchFunction handler)
        : socket_(std::move(socket)), address_(std::move(address)), handler_(std::move(handler)) {}

private:
    class ReplyWriter;

    struct Received {
        PooledBuffer buffer;
        ReceivedDatagram datagram;
    };

    // The datagrams of one receive call, each in a buffer of its own.
    static asio::awaitable<void> serveBatch(std::shared_ptr<UdpListener> self, TaskCounter::Guard guard,
                                            std::vector<Received> batch);

    // Replies join the group of this turn of the event loop; the first one
    // defers the send that takes them all, counted as a task until it is done.
    static void sendSoon(const std::shared_ptr<UdpListener>& self, OutgoingDatagram datagram);
    static void sendGroup(std::shared_ptr<UdpListener> self, TaskCounter::Guard guard);
    static asio::awaitable<void> sendWhenRoom(std::shared_ptr<UdpListener> self, TaskCounter::Guard guard,
                                              std::vector<OutgoingDatagram> rest);

    asio::ip::udp::socket socket_;
    ListenAddress address_;
    query::QueryBatchFunction handler_;
    BufferPool pool_;
    TaskCounter tasks_;
    UdpReplyGroup replies_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> receiving_{true};
};

// Opens, calls `onBound` (if given), then serves until `stop` (if given) is
// requested: the whole life of the listener as one task. Nothing after a stop.
asio::awaitable<MaybeError> runUdpListener(ListenAddress address, query::QueryBatchFunction handler,
                                           std::function<void()> onBound = {}, StopSignal* stop = nullptr);

}  // namespace kestrum::transport
