#include "transport/datagram_io.hpp"

#include <netinet/in.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace kestrum::transport {
namespace {

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

boost::system::error_code switchOn(int fd, int level, int option) {
    const int on = 1;
    if (::setsockopt(fd, level, option, &on, sizeof on) != 0) return lastError();
    return {};
}

asio::ip::address_v6 toAddress(const in6_addr& raw) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), raw.s6_addr, bytes.size());
    return asio::ip::address_v6(bytes);
}

asio::ip::address_v4 toAddress(const in_addr& raw) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &raw.s_addr, bytes.size());
    return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address> destinationOf(msghdr& message) {
    std::optional<asio::ip::address> v4;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return asio::ip::address(toAddress(info.ipi6_addr));
        }
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            v4 = asio::ip::address(toAddress(info.ipi_addr));
        }
    }
    return v4;
}

constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

}  // namespace

boost::system::error_code enablePacketInfo(int fd) {
    const auto v6 = switchOn(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO);
    const auto v4 = switchOn(fd, IPPROTO_IP, IP_PKTINFO);
    return v6 && v4 ? v4 : boost::system::error_code{};
}

boost::system::error_code receiveDatagram(int fd, std::span<std::uint8_t> buffer, ReceivedDatagram& out) {
    alignas(cmsghdr) unsigned char control[kControlSpace];
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &out.peer.storage;
    message.msg_namelen = sizeof out.peer.storage;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    const ssize_t received = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (received < 0) return lastError();
    out.size = static_cast<std::size_t>(received);
    out.peer.length = message.msg_namelen;
    out.local = destinationOf(message);
    return {};
}

boost::system::error_code sendDatagram(int fd, std::span<const std::uint8_t> payload, const PeerAddress& peer,
                                       const std::optional<asio::ip::address>& local) {
    alignas(cmsghdr) unsigned char control[kControlSpace] = {};
    iovec io{const_cast<std::uint8_t*>(payload.data()), payload.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_storage*>(&peer.storage);
    message.msg_namelen = peer.length;
    message.msg_iov = &io;
    message.msg_iovlen = 1;

    if (local) {
        message.msg_control = control;
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
        const bool v4 = local->is_v4() || local->to_v6().is_v4_mapped();
        if (v4) {
            in_pktinfo info{};
            const auto bytes = (local->is_v4() ? local->to_v4()
                                               : asio::ip::make_address_v4(asio::ip::v4_mapped, local->to_v6()))
                                   .to_bytes();
            std::memcpy(&info.ipi_spec_dst.s_addr, bytes.data(), bytes.size());
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            message.msg_controllen = CMSG_SPACE(sizeof info);
        } else {
            in6_pktinfo info{};
            const auto bytes = local->to_v6().to_bytes();
            std::memcpy(info.ipi6_addr.s6_addr, bytes.data(), bytes.size());
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            message.msg_controllen = CMSG_SPACE(sizeof info);
        }
    }

    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT);
        if (sent >= 0) return {};
        if (errno != EINTR) return lastError();
    }
}

}  // namespace kestrum::transport
