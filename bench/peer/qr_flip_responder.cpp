// The ceiling of the machine for the side-by-side benchmark: a UDP responder
// that sends every datagram back with the QR bit set and does nothing else.
// Usage: qr_flip_responder ADDRESS PORT   (IPv4 address, e.g. 127.0.0.1 53)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr unsigned batch = 64;
constexpr std::size_t datagramSize = 4096;

struct Batch {
  std::array<std::array<unsigned char, datagramSize>, batch> data{};
  std::array<sockaddr_in, batch> peers{};
  std::array<iovec, batch> vectors{};
  std::array<mmsghdr, batch> headers{};

  void prepareForReceive() {
    for (unsigned i = 0; i < batch; ++i) {
      vectors[i] = {data[i].data(), datagramSize};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = &peers[i];
      headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // Turns each received datagram into its reply in place.
  void flip(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      vectors[i].iov_len = headers[i].msg_len;
      if (headers[i].msg_len > 2) data[i][2] |= 0x80;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT\n", argv[0]);
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (fd < 0 || inet_pton(AF_INET, argv[1], &local.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("qr_flip_responder");
    return 1;
  }
  static Batch b;
  for (;;) {
    b.prepareForReceive();
    int received = recvmmsg(fd, b.headers.data(), batch, MSG_WAITFORONE, nullptr);
    if (received < 0) {
      if (errno == EINTR) continue;
      std::perror("recvmmsg");
      return 1;
    }
    b.flip(static_cast<unsigned>(received));
    // Lost replies are the load generator's to count; the loop never blocks on them.
    (void)sendmmsg(fd, b.headers.data(), static_cast<unsigned>(received), MSG_DONTWAIT);
  }
}
