#include "transport/udp_listener.hpp"

#include <vector>

#include "transport/open_socket.hpp"
#include "transport/send_when_writable.hpp"
#include "transport/temporary_errors.hpp"

namespace kestrum::transport {
namespace {

using asio::ip::udp;

// Datagrams read per wake-up before the loop yields to the rest of the context.
constexpr int kReceiveBatch = 64;

class UdpReplyWriter final : public query::ReplyWriter {
public:
    UdpReplyWriter(udp::socket& socket, const ListenAddress& listenAddress, const ReceivedDatagram& datagram)
        : socket_(socket), listenAddress_(listenAddress), datagram_(datagram) {}

    asio::awaitable<MaybeError> write(const dns::Message& reply) override {
        std::vector<std::uint8_t> wire;
        if (auto error = dns::appendEncodedMessage(reply, wire)) co_return error;
        // Whole, whatever its size: no truncation, TC left as the handler set it.
        const auto failure = co_await sendWhenWritable(socket_, [&] {
            return sendDatagram(socket_.native_handle(), wire, datagram_.peer, datagram_.local);
        });
        if (failure) {
            co_return socketError("write", "udp", listenAddress_, "sendmsg", failure);
        }
        co_return std::nullopt;
    }

private:
    udp::socket& socket_;
    const ListenAddress& listenAddress_;
    const ReceivedDatagram& datagram_;
};

}  // namespace

Result<std::shared_ptr<UdpListener>> UdpListener::open(const asio::any_io_executor& executor,
                                                       const ListenAddress& address,
                                                       query::QueryHandlerFunction handler) {
    udp::socket socket(executor);
    const auto endpoint = openForAddress<udp>(socket, address, "udp");
    if (!endpoint) return failWith(endpoint.error());
    boost::system::error_code error;
    socket.bind(*endpoint, error);
    if (error) return failWith(socketError("listen", "udp", address, "bind", error));
    error = enablePacketInfo(socket.native_handle());
    if (error) return failWith(socketError("listen", "udp", address, "setsockopt", error));
    return std::make_shared<UdpListener>(std::move(socket), address, std::move(handler));
}

asio::awaitable<Error> UdpListener::serve(std::shared_ptr<UdpListener> self) {
    const auto executor = co_await asio::this_coro::executor;
    const int fd = self->socket_.native_handle();
    boost::system::error_code failure;
    while (!failure) {
        boost::system::error_code error;
        co_await self->socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            if (!isTemporaryReceiveError(error)) failure = error;
            continue;
        }
        for (int i = 0; i < kReceiveBatch; ++i) {
            PooledBuffer buffer = self->pool_.take();
            ReceivedDatagram datagram;
            error = receiveDatagram(fd, buffer.bytes(), datagram);
            if (error == asio::error::would_block || error == asio::error::try_again) break;
            if (error) {
                if (!isTemporaryReceiveError(error)) failure = error;
                break;
            }
            if (datagram.size < dns::kHeaderSize) continue;
            asio::co_spawn(executor,
                           serveDatagram(self, TaskCounter::Guard(self->tasks_), std::move(buffer),
                                         std::move(datagram)),
                           asio::detached);
        }
    }
    co_await self->tasks_.drained();
    co_return socketError("read", "udp", self->address_, "recvmsg", failure);
}

asio::awaitable<void> UdpListener::serveDatagram(std::shared_ptr<UdpListener> self, TaskCounter::Guard guard,
                                                 PooledBuffer buffer, ReceivedDatagram datagram) {
    (void)guard;
    const Intake intake = takeMessage(buffer.bytes().first(datagram.size));
    buffer.release();  // the intake holds copies; the buffer can serve the next datagram
    UdpReplyWriter writer(self->socket_, self->address_, datagram);
    co_await finishIntake(intake, writer, self->handler_);
}

asio::awaitable<Error> runUdpListener(ListenAddress address, query::QueryHandlerFunction handler,
                                      std::function<void()> onBound) {
    auto listener = UdpListener::open(co_await asio::this_coro::executor, address, std::move(handler));
    if (!listener) co_return listener.error();
    if (onBound) onBound();
    co_return co_await UdpListener::serve(std::move(*listener));
}

}  // namespace kestrum::transport
