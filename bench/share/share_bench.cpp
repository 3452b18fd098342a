// Measures the share's event path as the page sees it: from a helper writing a
// "capture" line to "screen:captured" arriving on the loopback transport's
// /events stream, while the helper also sends level events at 50 per second.
// The path is the window program's: the share service's pump, the capture sink
// (log line and emission), the event hub, the transport's stream, and an HTTP
// client reading it with the bearer secret.
//
//   share-bench [frames]        runs the driver (default 2000 frames)
//   share-bench serve ...       is the helper (the driver starts itself)
//   SHARE_BENCH_NOLOG=1         leaves the program's log out (to weigh its cost)
//
// The helper notes CLOCK_MONOTONIC as it writes each capture line and hands the
// stamps over in a file at the end; the driver reads the same clock when the
// sink runs and when the event arrives. Queue depths:
//  - helper to pump (pipe and the session's queue): captures written by the
//    helper but not yet handled, at each handled capture;
//  - hub to page (the stream's subscriber queue and the socket): events
//    emitted but not yet read by the client, at each emission; whatever is
//    never read was dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_log.h"
#include "app/emit.h"
#include "base/files.h"
#include "base/json.h"
#include "services/meeting/share_service.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/headless_shell.h"
#include "shell/transport.h"
#include "vault/vault.h"

namespace fs = std::filesystem;
using namespace pellinor;
using namespace std::chrono_literals;

namespace {

int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::mutex out_mu;
void Line(const Json& j) {
  std::string s = DumpJson(j) + "\n";
  std::lock_guard lock(out_mu);
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

int Helper(int argc, char** argv) {
  std::string out_dir;
  for (int i = 1; i + 1 < argc; i++)
    if (std::string(argv[i]) == "--out-dir") out_dir = argv[i + 1];
  const char* frames_env = getenv("SHARE_BENCH_FRAMES");
  const char* stamps_env = getenv("SHARE_BENCH_STAMPS");
  int frames = atoi(frames_env ? frames_env : "2000");
  std::atomic<bool> done = false;
  std::atomic<int64_t> levels = 0;
  std::thread meters([&] {
    auto next = std::chrono::steady_clock::now();
    while (!done) {
      Line({{"contract", 1}, {"type", "level"}, {"source", "system"}, {"peak", 0.5}, {"rms", 0.1}});
      ++levels;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<int64_t> stamps(size_t(frames), 0);
  for (int i = 0; i < frames; i++) {
    std::string path = out_dir + "/f" + std::to_string(i) + ".png";
    std::ofstream(path) << "png";
    Json line = {{"contract", 1}, {"type", "capture"}, {"path", path}, {"reason", "asked"},
                 {"width", 8},    {"height", 8},       {"bytes", 3}};
    std::string s = DumpJson(line) + "\n";
    std::lock_guard lock(out_mu);
    stamps[size_t(i)] = MonoNs();
    fwrite(s.data(), 1, s.size(), stdout);
    fflush(stdout);
  }
  std::string line;
  while (std::getline(std::cin, line))
    if (line.find("\"stop\"") != std::string::npos) break;
  done = true;
  meters.join();
  std::ofstream out(stamps_env ? stamps_env : "/dev/null");
  out << levels.load() << "\n";
  for (int64_t s : stamps) out << s << "\n";
  return 0;
}

class BenchVault final : public services::VaultAccess {
 public:
  explicit BenchVault(fs::path root) : root_(std::move(root)) {}
  Result<vault::Vault> Current() override { return vault::Open(root_.string()); }
  std::shared_ptr<index::Index> Ix() override { return nullptr; }

 private:
  fs::path root_;
};

// The headless shell, counting what it emits against what the page has read.
class CountingShell final : public shell::HeadlessShell {
 public:
  CountingShell(shell::EventHub& hub, const std::atomic<int64_t>& read)
      : HeadlessShell(hub), read_(read) {}
  bool Emit(std::string_view name, const Json& payload, std::string_view payload_type) override {
    bool ok = HeadlessShell::Emit(name, payload, payload_type);
    int64_t n = ++emitted;
    max_unread = std::max(max_unread.load(), n - read_.load());
    return ok;
  }
  std::atomic<int64_t> emitted = 0;
  std::atomic<int64_t> max_unread = 0;

 private:
  const std::atomic<int64_t>& read_;
};

// Reads /events with the bearer secret; calls on_event(name, data) per event.
bool ReadEvents(int port, const std::string& secret, const std::atomic<bool>& stop,
                const std::function<void(std::string_view, std::string_view)>& on_event) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAuthorization: Bearer " + secret + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
  std::string buf;
  size_t pos = 0;
  char chunk[65536];
  while (!stop) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) break;
    if (n < 0) continue;
    buf.append(chunk, size_t(n));
    // Each event is one chunk of the stream, so its lines are contiguous.
    for (;;) {
      size_t at = buf.find("event: ", pos);
      if (at == std::string::npos) break;
      size_t end = buf.find("\n\n", at);
      if (end == std::string::npos) break;
      std::string_view ev(buf.data() + at, end - at);
      size_t nl = ev.find('\n');
      std::string_view name = ev.substr(7, nl - 7);
      std::string_view data = ev.substr(nl + 1);
      if (data.starts_with("data: ")) data.remove_prefix(6);
      on_event(name, data);
      pos = end + 2;
    }
  }
  ::close(fd);
  return true;
}

int IndexOf(std::string_view path) {
  size_t slash = path.rfind("/f");
  if (slash == std::string_view::npos) return -1;
  return atoi(std::string(path.substr(slash + 2)).c_str());
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[size_t(double(v.size() - 1) * p)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "serve") return Helper(argc, argv);
  int frames = argc > 1 ? atoi(argv[1]) : 2000;
  auto tmp = TempDir::Create("share-bench-");
  if (!tmp) return 1;
  fs::path root = tmp->path() / "vault";
  fs::create_directories(root);
  fs::path stamps_file = tmp->path() / "stamps";
  setenv("SHARE_BENCH_FRAMES", std::to_string(frames).c_str(), 1);
  setenv("SHARE_BENCH_STAMPS", stamps_file.c_str(), 1);
  // The window program's log, in a folder of the run's own.
  setenv("XDG_STATE_HOME", (tmp->path() / "state").c_str(), 1);
  if (!getenv("SHARE_BENCH_NOLOG")) app::InstallAppLog();

  shell::EventHub hub;
  app::RegisterEventTypes(hub);
  std::atomic<int64_t> read = 0;
  CountingShell shell(hub, read);
  shell::Bridge bridge;
  shell::Transport transport(bridge, hub, {}, {});
  if (auto started = transport.Start(); !started) {
    std::fprintf(stderr, "share-bench: %s\n", started.error().text().c_str());
    return 1;
  }

  std::vector<int64_t> sunk(size_t(frames), 0), arrived(size_t(frames), 0);
  std::atomic<int> captures_read = 0;
  std::atomic<bool> stop_reading = false;
  std::thread reader([&] {
    ReadEvents(transport.port(), transport.secret(), stop_reading,
               [&](std::string_view name, std::string_view data) {
                 int64_t now = MonoNs();
                 ++read;
                 if (name != "screen:captured") return;
                 auto j = ParseJson(data);
                 if (!j) return;
                 int i = IndexOf((*j)["path"].get<std::string>());
                 if (i >= 0 && i < frames) arrived[size_t(i)] = now;
                 ++captures_read;
               });
  });
  while (hub.subscriber_count() == 0) std::this_thread::sleep_for(1ms);

  services::ShareService svc(services::ShareService::Deps{
      .helper = screen::Helper{.path = fs::read_symlink("/proc/self/exe").string()},
      .vault = std::make_shared<BenchVault>(root),
      .guards = std::make_shared<services::NoteGuards>(Clock::Real()),
      .sink =
          [&](const share::ShareCapture& c) {
            int i = IndexOf(c.path);
            if (i >= 0 && i < frames) sunk[size_t(i)] = MonoNs();
            app::EmitCapture(shell, c);
          },
      .on_state = [&] { app::Emit(shell, "share:state", Json::object(), "ShareStateEvent"); },
      .save_audio_choice = [](bool, bool) -> Result<> { return {}; },
  });
  int64_t start = MonoNs();
  if (auto started = svc.StartShare(false, false); !started) {
    std::fprintf(stderr, "share-bench: %s\n", started.error().text().c_str());
    return 1;
  }
  while (captures_read < frames) {
    if (MonoNs() - start > int64_t(120) * 1000000000) {
      std::fprintf(stderr, "share-bench: only %d of %d captures arrived\n", captures_read.load(),
                   frames);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  int64_t end = MonoNs();
  svc.StopShare();
  svc.Shutdown();
  std::this_thread::sleep_for(100ms);  // the last state events
  stop_reading = true;
  reader.join();
  transport.Stop();

  std::ifstream in(stamps_file);
  int64_t levels = 0;
  in >> levels;
  std::vector<int64_t> written(size_t(frames), 0);
  for (auto& s : written) in >> s;

  std::vector<double> to_sink, to_page, sink_to_page;
  int64_t max_behind = 0;
  for (int i = 0; i < frames; i++) {
    if (written[size_t(i)] == 0) continue;
    if (sunk[size_t(i)] != 0) {
      to_sink.push_back(double(sunk[size_t(i)] - written[size_t(i)]) / 1e6);
      // Captures the helper had written by the time this one was handled.
      int64_t ahead =
          std::upper_bound(written.begin(), written.end(), sunk[size_t(i)]) - written.begin();
      max_behind = std::max(max_behind, ahead - (i + 1));
    }
    if (arrived[size_t(i)] != 0)
      to_page.push_back(double(arrived[size_t(i)] - written[size_t(i)]) / 1e6);
    if (arrived[size_t(i)] != 0 && sunk[size_t(i)] != 0)
      sink_to_page.push_back(double(arrived[size_t(i)] - sunk[size_t(i)]) / 1e6);
  }
  double seconds = double(end - start) / 1e9;
  // The level lines written while the captures went through.
  double level_events = std::min(double(levels), 50 * seconds);
  std::printf(
      "frames %d, arrived on /events %d, in %.3fs: %.0f events handled per second "
      "(%d captures + ~%.0f level events)\n",
      frames, captures_read.load(), seconds, (double(frames) + level_events) / seconds, frames,
      level_events);
  std::printf("capture line to /events: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              Pct(to_page, 0.5), Pct(to_page, 0.99), Pct(to_page, 1));
  std::printf("  of which to the sink:  median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              Pct(to_sink, 0.5), Pct(to_sink, 0.99), Pct(to_sink, 1));
  std::printf("  sink to /events:       median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              Pct(sink_to_page, 0.5), Pct(sink_to_page, 0.99), Pct(sink_to_page, 1));
  std::printf(
      "queues: helper to pump at most %lld captures behind (session queue holds 32, blocking); "
      "hub to page at most %lld events unread (subscriber queue drops beyond 1024); "
      "emitted %lld, read %lld, lost %lld\n",
      (long long)max_behind, (long long)shell.max_unread.load(), (long long)shell.emitted.load(),
      (long long)read.load(), (long long)(shell.emitted.load() - read.load()));
  return captures_read == frames ? 0 : 1;
}
