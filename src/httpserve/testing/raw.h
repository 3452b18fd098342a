// Tests only: plain TCP connections to a loopback server, for clients that
// misbehave on purpose (bytes one at a time, streams left open, hang-ups).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace pellinor::testing {

// Waits until cond holds; the limit only keeps a broken build from hanging.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RawConn {
 public:
  explicit RawConn(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  }

  bool ok() const { return fd_.valid(); }
  bool Send(std::string_view bytes) {
    return fd_.valid() &&
           ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Reads until needle has arrived, the peer closes, or limit passes (a guard
  // against a hung test, not a measurement). Returns what was read.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (fd_.valid() && (needle.empty() || got_.find(needle) == std::string::npos)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        peer_closed_ = true;
        break;
      }
      got_.append(buf, size_t(n));
    }
    return got_;
  }
  // Reads until the server closes the connection (or limit passes).
  bool WaitClosed(std::chrono::milliseconds limit) {
    ReadUntil("", limit);
    return peer_closed_;
  }
  // True once a read saw the server close; a poll without waiting.
  bool PeerClosed() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (!peer_closed_ && fd_.valid() && ::poll(&p, 1, 0) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got_.append(buf, size_t(n));
      if (n == 0 || (n < 0 && errno != EAGAIN)) peer_closed_ = true;
    }
    return peer_closed_;
  }
  void Close() { fd_.reset(); }
  // Says the client will send nothing more, and keeps reading.
  bool ShutWrite() { return fd_.valid() && ::shutdown(fd_.get(), SHUT_WR) == 0; }

 private:
  UniqueFd fd_;
  std::string got_;
  bool peer_closed_ = false;
};

// Connections that send a request head one byte per interval and never end
// it: each wait for the next byte is short, the head never completes.
class Tricklers {
 public:
  Tricklers(int port, size_t count, std::chrono::milliseconds interval) {
    for (size_t i = 0; i < count; ++i) conns_.push_back(std::make_unique<RawConn>(port));
    thread_ = std::thread([this, interval] {
      const std::string head = "POST / HTTP/1.1\r\n";
      for (size_t at = 0; !stop_; ++at) {
        // After the request line, header lines follow one another for ever.
        char c = at < head.size() ? head[at] : "X-Slow: 1\r\n"[(at - head.size()) % 11];
        size_t closed = 0;
        for (auto& conn : conns_) {
          if (conn->PeerClosed()) {
            ++closed;
          } else {
            conn->Send(std::string_view(&c, 1));
          }
        }
        closed_ = closed;
        std::this_thread::sleep_for(interval);
      }
    });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
  }
  // How many of them the server has closed so far.
  size_t closed() const { return closed_; }

 private:
  std::vector<std::unique_ptr<RawConn>> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> closed_{0};
  std::thread thread_;
};

}  // namespace pellinor::testing
