// One keep-alive connection to a loopback HTTP service with requests written
// by hand: the reference of benchmarks that measure a client against the
// service's own time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace velto::test {

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool ok() const { return ok_; }
  // Sends `request` and reads one whole reply (head and Content-Length body).
  bool round_trip(const std::string& request) {
    if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return false;
    buffer_.clear();
    char buf[8192];
    std::size_t need = std::string::npos;
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
      if (need == std::string::npos) {
        const auto end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const auto cl = buffer_.find("Content-Length: ");
        need = end + 4 + std::stoul(buffer_.substr(cl + 16));
      }
      if (buffer_.size() >= need) return true;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

}  // namespace velto::test
