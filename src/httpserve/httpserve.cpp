#include "httpserve/httpserve.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/text.h"

namespace pellinor::httpserve {
namespace {

using Clock = std::chrono::steady_clock;

// One connection: waiting for a request, or carrying one to a thread.
struct Conn {
  UniqueFd fd;
  std::string in;       // bytes read and not yet answered
  size_t need = 0;      // length of the current request in `in`; 0 while its head is incomplete
  size_t discard = 0;   // bytes of a refused body still to be read and thrown away
  bool started = false; // a byte of the current request has arrived
  bool eof = false;     // the peer will send nothing more
  bool recheck = false; // back from a thread with bytes of its next request
  bool close_after = false;
  bool stream = false;
  bool slow = false;
  size_t served = 0;
  size_t held = 0;      // body bytes counted against Limits::max_buffered
  Clock::time_point deadline;

  bool complete() const { return need && in.size() >= need && discard == 0; }
};

// What the head of a request says about its length.
struct Head {
  size_t size = 0;  // through the blank line
  std::string method;
  std::string path;
  std::optional<size_t> length;  // Content-Length
  bool bad_length = false;
  bool chunked = false;          // any Transfer-Encoding
};

// nullopt while the blank line that ends the head has not arrived.
std::optional<Head> ParseHead(std::string_view in) {
  size_t crlf = in.find("\r\n\r\n");
  size_t lf = in.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
  Head h;
  h.size = crlf < lf ? crlf + 4 : lf + 2;
  std::string_view head = in.substr(0, h.size);
  size_t eol = head.find('\n');
  std::string_view line = TrimSpace(head.substr(0, eol));
  size_t sp = line.find(' ');
  h.method = std::string(line.substr(0, sp));
  std::string_view target = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  h.path = std::string(target.substr(0, target.find('?')));
  for (size_t at = eol + 1; at < head.size();) {
    size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(at, end - at);
    at = end + 1;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimSpace(field.substr(0, colon));
    std::string_view value = TrimSpace(field.substr(colon + 1));
    if (EqualFoldAscii(name, "transfer-encoding")) {
      h.chunked = true;
    } else if (EqualFoldAscii(name, "content-length")) {
      size_t n = 0;
      bool digits = !value.empty() && value.size() <= 18 &&
                    value.find_first_not_of("0123456789") == std::string_view::npos;
      for (char c : value) n = n * 10 + size_t(c - '0');
      if (!digits || (h.length && *h.length != n)) h.bad_length = true;
      h.length = n;
    }
  }
  return h;
}

// A short answer from the gate itself, then the caller closes. Best effort: the
// socket does not block and the text fits its buffer.
void Answer(int fd, std::string_view status, std::string_view text) {
  std::string msg = "HTTP/1.1 " + std::string(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + std::string(text);
  (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(serv);
}

// The stream cpp-httplib parses and answers: reads come from the request already
// in memory (and end with it), writes go to the socket.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int fd, std::string_view request, std::chrono::microseconds write_timeout,
             bool watch_hangup)
      : fd_(fd), in_(request), write_timeout_(write_timeout), watch_hangup_(watch_hangup) {}

  bool is_readable() const override { return pos_ < in_.size(); }

  // False once the peer is gone; for a stream also once it has hung up its end,
  // which a page that closes an event stream does.
  bool is_writable() const override {
    short events = POLLOUT | (watch_hangup_ ? POLLRDHUP : 0);
    pollfd p{fd_, events, 0};
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(write_timeout_).count());
    int rc;
    do rc = ::poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    short gone = POLLERR | POLLHUP | POLLNVAL | (watch_hangup_ ? POLLRDHUP : 0);
    return rc > 0 && (p.revents & POLLOUT) && !(p.revents & gone);
  }

  ssize_t read(char* ptr, size_t size) override {
    size = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, size);
    pos_ += size;
    return ssize_t(size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!is_writable()) return -1;
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::string_view in_;
  size_t pos_ = 0;
  std::chrono::microseconds write_timeout_;
  bool watch_hangup_;
};

// cpp-httplib's accept loop runs each new connection through its task queue;
// this one does so at once on the accept thread, where handing the socket to
// the gate takes no time. Its shutdown comes when the accept loop ends.
class HandOver : public httplib::TaskQueue {
 public:
  explicit HandOver(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { on_shutdown_(); }

 private:
  std::function<void()> on_shutdown_;
};

}  // namespace

// Lock order: mu only; nothing else is taken while holding it, and cpp-httplib
// is never called with it held.
struct Server::Gate {
  Server& owner;
  Limits limits;
  UniqueFd wake;  // eventfd: new or returned connections, or stop
  std::thread gate_thread;
  std::vector<std::thread> workers;  // the slow lane's among them

  mutable std::mutex mu;
  std::condition_variable work_cv;     // guarded by mu: work or stopping
  std::condition_variable slow_cv;     // guarded by mu: slow work or stopping
  std::condition_variable streams_cv;  // guarded by mu: a stream ended
  bool stopping = false;                         // guarded by mu
  std::deque<std::unique_ptr<Conn>> arrivals;    // guarded by mu: for the gate thread
  std::deque<std::unique_ptr<Conn>> work;        // guarded by mu: complete requests
  std::deque<std::unique_ptr<Conn>> slow_work;   // guarded by mu: those of the slow lane
  std::set<int> busy;                            // guarded by mu: sockets on a thread
  size_t waiting = 0;                            // guarded by mu: connections in the gate
  size_t streams = 0;                            // guarded by mu
  size_t buffered = 0;                           // guarded by mu: sum of Conn::held

  Gate(Server& s, Limits l) : owner(s), limits(std::move(l)) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    gate_thread = std::thread([this] { Run(); });
    for (size_t i = 0; i < std::max<size_t>(limits.workers, 1); ++i)
      workers.emplace_back([this] { Work(work, work_cv); });
    if (limits.is_slow)
      for (size_t i = 0; i < std::max<size_t>(limits.slow_workers, 1); ++i)
        workers.emplace_back([this] { Work(slow_work, slow_cv); });
  }

  ~Gate() { Stop(); }

  std::chrono::milliseconds IdleTime() const {
    return std::chrono::seconds(owner.keep_alive_timeout_sec_);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  void Add(int fd) {
    auto c = std::make_unique<Conn>();
    c->fd.reset(fd);
    c->deadline = Clock::now() + IdleTime();
    {
      std::lock_guard lock(mu);
      if (!stopping && waiting < limits.max_waiting) {
        ++waiting;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        arrivals.push_back(std::move(c));
        c = nullptr;
      }
    }
    if (c) return;  // refused: closed as it goes
    Wake();
  }

  // A connection whose answer is sent and that stays open: back to waiting.
  void Return(std::unique_ptr<Conn> c) {
    c->in.erase(0, c->need);
    c->need = 0;
    c->started = false;
    c->close_after = false;
    c->stream = false;
    c->slow = false;
    // Bytes already here belong to the next request, which has begun.
    c->started = c->recheck = !c->in.empty();
    c->deadline = Clock::now() + (c->started ? limits.request_time : IdleTime());
    {
      std::lock_guard lock(mu);
      busy.erase(c->fd.get());
      if (!stopping && waiting < limits.max_waiting) {
        ++waiting;
        arrivals.push_back(std::move(c));
      }
    }
    if (c) return;  // not taken back: closed as it goes
    Wake();
  }

  void CloseBusy(Conn& c) {
    std::lock_guard lock(mu);
    busy.erase(c.fd.get());
    // Closed under mu so Stop never shuts down a number already reused.
    ::shutdown(c.fd.get(), SHUT_RDWR);
    c.fd.reset();
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      // Ends answers being written and streams waiting on their peer.
      for (int fd : busy) ::shutdown(fd, SHUT_RDWR);
    }
    Wake();
    work_cv.notify_all();
    slow_cv.notify_all();
    gate_thread.join();
    for (auto& t : workers) t.join();
    std::unique_lock lock(mu);
    streams_cv.wait(lock, [&] { return streams == 0; });
  }

  // Reads one buffer of what the connection has, then the gate turns to the
  // others; false when it must be closed.
  bool Read(Conn& c) {
    char buf[65536];
    ssize_t n;
    do n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      if (!c.started) {
        c.started = true;
        c.deadline = Clock::now() + limits.request_time;
      }
      c.in.append(buf, size_t(n));
      return Frame(c);
    }
    if (n == 0) {
      c.eof = true;
      return c.complete();
    }
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }

  bool Hold(Conn& c, size_t bytes) {
    std::lock_guard lock(mu);
    if (bytes > limits.max_buffered - buffered) return false;
    buffered += bytes;
    c.held = bytes;
    return true;
  }

  void Release(Conn& c) {
    if (!c.held) return;
    std::lock_guard lock(mu);
    buffered -= c.held;
    c.held = 0;
  }

  // Takes in what has arrived: measures the request once its head is in, and
  // drops a refused body. False when the connection is to be closed (answered
  // here or not at all).
  bool Frame(Conn& c) {
    if (!c.need && !Measure(c)) return false;
    if (c.need && c.discard) {
      size_t drop = std::min(c.in.size() - c.need, c.discard);
      c.in.erase(c.need, drop);
      c.discard -= drop;
    }
    return true;
  }

  bool Measure(Conn& c) {
    auto head = ParseHead(c.in);
    if (!head) return c.in.size() <= limits.max_head;
    if (head->size > limits.max_head) return false;
    if (head->chunked) {
      Answer(c.fd.get(), "411 Length Required", "a request body needs a Content-Length\n");
      return false;
    }
    size_t body = head->length.value_or(0);
    if (head->bad_length || body > owner.payload_max_length_) {
      // cpp-httplib answers this from the head alone. A body too long is read
      // and dropped (the client sends it before it reads the answer), never kept.
      c.need = head->size;
      c.discard = head->bad_length ? 0 : body;
      c.close_after = true;
    } else {
      if (body && !Hold(c, body)) {
        Answer(c.fd.get(), "503 Service Unavailable", "too many request bodies in progress\n");
        return false;
      }
      c.need = head->size + body;
    }
    c.stream = limits.is_stream && limits.is_stream(head->method, head->path);
    c.slow = !c.stream && limits.is_slow && limits.is_slow(head->method, head->path);
    return true;
  }

  void Dispatch(std::unique_ptr<Conn> c) {
    if (c->eof) c->close_after = true;
    std::unique_lock lock(mu);
    if (c->stream) {
      if (streams >= limits.max_streams || stopping) {
        lock.unlock();
        Release(*c);
        Answer(c->fd.get(), "503 Service Unavailable", "too many open streams\n");
        return;
      }
      ++streams;
      busy.insert(c->fd.get());
      std::thread([this, conn = std::move(c)]() mutable {
        Serve(std::move(conn));
        std::lock_guard done(mu);
        --streams;
        streams_cv.notify_all();
      }).detach();
      return;
    }
    busy.insert(c->fd.get());
    bool slow = c->slow;
    (slow ? slow_work : work).push_back(std::move(c));
    lock.unlock();
    (slow ? slow_cv : work_cv).notify_one();
  }

  void Work(std::deque<std::unique_ptr<Conn>>& queue, std::condition_variable& cv) {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        c = std::move(queue.front());
        queue.pop_front();
      }
      Serve(std::move(c));
    }
  }

  void Serve(std::unique_ptr<Conn> c) {
    // Taken off the gate's count here: at most one body per thread beyond it.
    Release(*c);
    auto write_timeout = std::chrono::seconds(owner.write_timeout_sec_) +
                         std::chrono::microseconds(owner.write_timeout_usec_);
    ConnStream strm(c->fd.get(), std::string_view(c->in).substr(0, c->need), write_timeout, c->stream);
    bool close = c->close_after || c->stream || c->served + 1 >= owner.keep_alive_max_count_;
    bool closed = false;
    bool ok = owner.process_request(strm, close, closed, nullptr);
    ++c->served;
    if (!ok || close || closed) {
      CloseBusy(*c);
      return;
    }
    Return(std::move(c));
  }

  void Run() {
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        for (auto& c : arrivals) conns.push_back(std::move(c));
        arrivals.clear();
      }
      auto now = Clock::now();
      fds.assign(1, pollfd{wake.get(), POLLIN, 0});
      auto next = Clock::time_point::max();
      for (auto& c : conns) {
        fds.push_back(pollfd{c->fd.get(), POLLIN, 0});
        // A returned connection may hold its next request already: look at once.
        next = std::min(next, c->recheck ? now : c->deadline);
      }
      int ms = -1;
      if (next != Clock::time_point::max())
        ms = int(std::max<int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
      if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR) continue;
      if (fds[0].revents) {
        uint64_t n;
        (void)!::read(wake.get(), &n, sizeof n);
      }
      now = Clock::now();
      size_t kept = 0;
      for (size_t i = 0; i < conns.size(); ++i) {
        auto& c = conns[i];
        bool open = true;
        // Bytes kept from before are measured first: a peer that has since
        // stopped sending is still owed the answer to a request they hold.
        if (c->recheck) open = Frame(*c);
        c->recheck = false;
        if (open && !c->complete() && fds[i + 1].revents) open = Read(*c);
        bool complete = open && c->complete();
        if (!complete && (c->eof || now >= c->deadline)) open = false;
        if (!open || complete) {
          {
            std::lock_guard lock(mu);
            --waiting;
          }
          if (complete) {
            Dispatch(std::move(c));
          } else {
            Release(*c);
            c.reset();
          }
          continue;
        }
        conns[kept++] = std::move(c);
      }
      conns.resize(kept);
    }
    std::lock_guard lock(mu);
    for (auto& c : arrivals) conns.push_back(std::move(c));
    arrivals.clear();
    conns.clear();
    waiting = 0;
  }
};

Server::Server(Limits limits) : gate_(std::make_unique<Gate>(*this, std::move(limits))) {
  new_task_queue = [this] { return new HandOver([this] { gate_->Stop(); }); };
}

Server::~Server() { gate_->Stop(); }

size_t Server::open_streams() const {
  std::lock_guard lock(gate_->mu);
  return gate_->streams;
}

bool Server::process_and_close_socket(socket_t sock) {
  gate_->Add(sock);
  return true;
}

}  // namespace pellinor::httpserve
