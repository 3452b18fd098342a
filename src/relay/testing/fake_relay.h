// Tests only: a capture relay on a loopback port, keeping slots and photos per
// bearer token the way the real one does, with a hook to answer a request
// differently; and a raw server that writes one canned answer byte for byte,
// for answers a well-behaved HTTP server never sends.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellinor::testing {

class FakeRelay {
 public:
  // Return true when the request was answered here.
  using Hook = std::function<bool(const httplib::Request&, httplib::Response&)>;

  FakeRelay() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    server_.Put("/v1/slot", handle);
    server_.Get("/v1/blob", handle);
    server_.Delete("/v1/blob", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeRelay() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // The phone's upload of photo n (1 is the first).
  void PutPhoto(const std::string& token, int n, std::string envelope) {
    std::lock_guard lock(mu_);
    photos_[{token, n}] = std::move(envelope);
  }
  bool HasPhoto(const std::string& token, int n) const {
    std::lock_guard lock(mu_);
    return photos_.count({token, n}) > 0;
  }
  std::optional<std::string> Slot(const std::string& token) const {
    std::lock_guard lock(mu_);
    auto it = slots_.find(token);
    if (it == slots_.end()) return std::nullopt;
    return it->second;
  }
  // One line per request: "METHOD target".
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The headers of the last request.
  httplib::Headers LastHeaders() const {
    std::lock_guard lock(mu_);
    return last_headers_;
  }

 private:
  static int PhotoNumber(const httplib::Request& req) {
    return req.has_param("n") ? std::stoi(req.get_param_value("n")) : 1;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      std::string target = req.path;
      if (req.has_param("n")) target += "?n=" + req.get_param_value("n");
      requests_.push_back(req.method + " " + target);
      last_headers_ = req.headers;
      hook = hook_;
    }
    if (hook && hook(req, res)) return;
    std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ") || auth.size() == 7) {
      res.status = 401;
      return;
    }
    std::string token = auth.substr(7);
    std::lock_guard lock(mu_);
    if (req.method == "PUT") {
      slots_[token] = req.body;
      res.status = 204;
    } else if (req.method == "GET") {
      auto it = photos_.find({token, PhotoNumber(req)});
      if (it == photos_.end()) {
        res.status = 404;
        res.set_content("no blob", "text/plain");
      } else {
        res.status = 200;
        res.set_content(it->second, "application/octet-stream");
      }
    } else {
      res.status = photos_.erase({token, PhotoNumber(req)}) ? 204 : 404;
    }
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  Hook hook_;                                                  // guarded by mu_
  std::map<std::string, std::string> slots_;                   // guarded by mu_
  std::map<std::pair<std::string, int>, std::string> photos_;  // guarded by mu_
  std::vector<std::string> requests_;                          // guarded by mu_
  httplib::Headers last_headers_;                              // guarded by mu_
};

// Answers every connection with the same raw bytes, then closes it.
class RawServer {
 public:
  explicit RawServer(std::string answer = {}) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, size_t(n));
        }
        std::string answer = Answer();
        size_t done = 0;
        while (done < answer.size()) {
          ssize_t n = ::write(c, answer.data() + done, answer.size() - done);
          if (n <= 0) break;
          done += size_t(n);
        }
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetAnswer(std::string answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  std::string Answer() {
    std::lock_guard lock(mu_);
    return answer_;
  }
  std::mutex mu_;
  std::string answer_;  // guarded by mu_
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace pellinor::testing
