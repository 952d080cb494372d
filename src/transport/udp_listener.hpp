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
#include "transport/task_counter.hpp"

namespace kestrum::transport {

class UdpReplyGroup;

class UdpListener {
public:
    // Opens and binds the socket and asks for packet information. The error
    // text names the step that failed ("listen udp :53: bind: ...").
    static Result<std::shared_ptr<UdpListener>> open(const asio::any_io_executor& executor,
                                                     const ListenAddress& address, query::QueryBatchFunction handler);

    // Receives until a failure that is not temporary, then waits for the
    // tasks still running (batches and replies not yet written) and returns
    // that failure.
    static asio::awaitable<Error> serve(std::shared_ptr<UdpListener> self);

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

    asio::ip::udp::socket socket_;
    ListenAddress address_;
    query::QueryBatchFunction handler_;
    BufferPool pool_;
    TaskCounter tasks_;
};

// Opens, calls `onBound` (if given), then serves: the whole life of the
// listener as one task.
asio::awaitable<Error> runUdpListener(ListenAddress address, query::QueryBatchFunction handler,
                                      std::function<void()> onBound = {});

}  // namespace kestrum::transport
