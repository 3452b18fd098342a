// httpserve: a cpp-httplib server whose threads are never held by slow, idle or
// long-lived connections. Depends on base and cpp-httplib only; the window
// transport and the agent server's HTTP mode both serve through it.
//
// cpp-httplib hands each accepted connection to a worker thread that then
// waits for the request with a time-out per read, so a client that sends one
// byte now and then holds that worker for as long as it likes, and an event
// stream holds one for as long as it is open. Here instead:
//
//  - One gate thread waits, with poll, until a connection holds a whole request
//    (head, and a body of the Content-Length it announces) and reads it into
//    memory. A request not complete within Limits::request_time of the
//    connection's first byte, or a head larger than Limits::max_head, has its
//    connection closed. A kept-alive connection waits in the gate, not on a
//    worker, for its next request (the server's keep-alive time-out).
//  - Only a complete request goes to one of Limits::workers threads, which run
//    the usual cpp-httplib routing over the bytes already read.
//  - A request that Limits::is_stream names (an event stream) gets a thread of
//    its own instead, at most Limits::max_streams at once; more are answered
//    503. Its writes notice a peer that hung up at once (is_writable false).
//  - A request that Limits::is_slow names (work that may take long, such as a
//    picture decoded on demand) waits for one of Limits::slow_workers threads
//    of its own, so however many of them are in progress or waiting, the other
//    requests still find the workers free.
//
// Bodies sent in chunks (no Content-Length) are answered 411. A body longer
// than the payload limit is not read: the request goes on with its head alone,
// cpp-httplib answers 413, and the connection closes.
//
// Bodies are read before any handler can check who sent them, so their memory
// is shared out by the gate: a body's announced length is held from its head
// until a thread takes the request, Limits::max_buffered over all connections.
// A request whose body does not fit in what is left is answered 503 and closed
// at once (the client may try again), rather than waiting for room that other
// clients could hold to their deadline. Heads are bounded by max_head each.
//
// The gate reads at most 64 KiB from one connection before it turns to the
// others, so a client that keeps its socket full holds up nobody, and its
// request (a refused body being dropped, too) still ends at its deadline.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace pellinor::httpserve {

struct Limits {
  std::chrono::milliseconds request_time{10000};
  size_t max_head = 16 * 1024;
  size_t workers = 8;
  // Connections waiting in the gate at once; one more is closed unanswered.
  size_t max_waiting = 256;
  // Requests answered by a stream that stays open; path has no query.
  std::function<bool(std::string_view method, std::string_view path)> is_stream;
  size_t max_streams = 64;
  // Requests served by their own threads; path has no query.
  std::function<bool(std::string_view method, std::string_view path)> is_slow;
  size_t slow_workers = 2;
  // Body bytes held by the gate at once, across all connections: room for one
  // body at a 64 MiB payload limit beside everyone else's.
  size_t max_buffered = 128 * 1024 * 1024;
};

// Use as an httplib::Server (routes, handlers, bind, listen_after_bind, stop).
// The keep-alive count and time-out, the write time-out and the payload limit
// set on it apply; its read time-out does not (request_time bounds a request).
class Server : public httplib::Server {
 public:
  explicit Server(Limits limits = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Connections held by event streams right now (for tests and logs).
  size_t open_streams() const;

 private:
  // Called on the accept thread for every new connection: hands it to the gate.
  bool process_and_close_socket(socket_t sock) override;

  struct Gate;
  std::unique_ptr<Gate> gate_;
};

}  // namespace pellinor::httpserve
