#include "mcpserver/stdio_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fd.h"
#include "base/text.h"

namespace pellinor::mcpserver {
namespace {

// An eventfd that the context's callback may still poke after the run returned.
struct Wake {
  UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void Poke() const {
    uint64_t one = 1;
    ssize_t n = ::write(fd.get(), &one, sizeof one);
    (void)n;
  }
};

Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return std::unexpected(ErrnoError("writing to standard output", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> Answer(ProtocolServer& server, std::string_view line, int out_fd) {
  if (TrimSpace(line).empty()) return {};
  auto reply = server.Respond(line);
  if (!reply) return {};
  return WriteAll(out_fd, reply->text + "\n");
}

}  // namespace

Result<> ServeStdio(const Context& ctx, ProtocolServer& server, int in_fd, int out_fd) {
  auto wake = std::make_shared<Wake>();
  if (!wake->fd.valid()) return std::unexpected(ErrnoError("eventfd", errno));
  uint64_t cb = ctx.OnDone([wake] { wake->Poke(); });

  std::string buf;
  Result<> result;
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake->fd.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(ErrnoError("poll", errno));
      break;
    }
    if (ctx.Done()) {
      result = std::unexpected(*ctx.Err());
      break;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = std::unexpected(ErrnoError("reading standard input", errno));
      break;
    }
    if (n == 0) {
      // The peer closed its end; a last message without a line feed still counts.
      result = Answer(server, buf, out_fd);
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      result = Answer(server, std::string_view(buf).substr(start, nl - start), out_fd);
      if (!result) break;
      if (ctx.Done()) break;
    }
    buf.erase(0, start);
    if (!result) break;
  }
  ctx.RemoveCallback(cb);
  return result;
}

}  // namespace pellinor::mcpserver
