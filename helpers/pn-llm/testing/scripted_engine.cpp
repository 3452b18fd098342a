#include "pn-llm/testing/scripted_engine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/ids.h"

namespace pellinor::pnllm::testing {
namespace {

std::mutex calls_mu;
ScriptedCalls calls;

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Makes the process's resident size reach at least bytes while it uses only a
// few megabytes: one shared buffer mapped over and over, each mapping counted
// in full.
class LooksResident {
 public:
  explicit LooksResident(uint64_t bytes) {
    fd_.reset(::memfd_create("scripted-resident", MFD_CLOEXEC));
    if (!fd_.valid() || ::fallocate(fd_.get(), 0, 0, kChunk) != 0) return;
    for (uint64_t mapped = 0; mapped < bytes; mapped += kChunk) {
      void* p = ::mmap(nullptr, kChunk, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_.get(), 0);
      if (p == MAP_FAILED) return;
      maps_.push_back(p);
    }
  }
  ~LooksResident() {
    for (void* p : maps_) ::munmap(p, kChunk);
  }
  LooksResident(const LooksResident&) = delete;
  LooksResident& operator=(const LooksResident&) = delete;

 private:
  static constexpr size_t kChunk = 64u << 20;
  UniqueFd fd_;
  std::vector<void*> maps_;
};

class ScriptedEngine : public Engine {
 public:
  explicit ScriptedEngine(Json script) : script_(std::move(script)) {
    if (auto it = script_.find("pieces"); it != script_.end()) {
      for (const Json& p : *it) pieces_.push_back(p.get<std::string>());
    }
    if (auto it = script_.find("pieces_hex"); it != script_.end()) {
      for (const Json& p : *it) pieces_.push_back(Unhex(p.get<std::string>()));
    }
  }

  std::string ModelType() const override { return std::string(kScriptedModelType); }

  Result<std::vector<TokenId>> PrepareChat(const ChatRequest& request) override {
    {
      std::lock_guard lock(calls_mu);
      calls.template_context = request.template_context;
      calls.user_text = request.user_text;
    }
    if (std::string e = JsonString(script_, "prepare_error"); !e.empty()) return Fail(e);
    size_t n = request.user_text.size() + size_t(JsonInt(script_, "chat_overhead"));
    return std::vector<TokenId>(n, 7);
  }

  Result<Completion> Generate(std::span<const TokenId> prompt, const SamplingParams& params,
                              const GenerateCallbacks& cb) override {
    {
      std::lock_guard lock(calls_mu);
      calls.params = params;
      calls.generate_calls++;
    }
    if (std::string e = JsonString(script_, "generate_error"); !e.empty()) {
      return Fail(e, JsonString(script_, "generate_error_code"));
    }
    const int64_t total = int64_t(prompt.size());
    for (int64_t done = 0; done < total;) {
      done = std::min(total, done + params.prefill_step_size);
      if (cb.on_prefill) cb.on_prefill(done, total);
    }
    Completion c{.prompt_tokens = total};
    std::string reason = JsonString(script_, "stop_reason", "stop");
    c.stop_reason = reason == "length"      ? StopReason::kLength
                    : reason == "cancelled" ? StopReason::kCancelled
                                            : StopReason::kStop;
    for (const std::string& piece : pieces_) {
      if (c.generated_tokens >= params.max_tokens) {
        c.stop_reason = StopReason::kLength;
        break;
      }
      if (cb.should_stop && cb.should_stop()) {
        c.stop_reason = StopReason::kCancelled;
        break;
      }
      cb.on_text(piece);
      c.generated_tokens++;
    }
    if (int64_t bytes = JsonInt(script_, "resident_bytes"); bytes > 0) {
      LooksResident big{uint64_t(bytes)};
      std::this_thread::sleep_for(std::chrono::seconds(30));
    }
    c.prompt_seconds = 0.25;
    c.generate_seconds = 0.5;
    c.memory = Memory();
    return c;
  }

  MemoryFigures Memory() const override {
    auto it = script_.find("memory");
    if (it == script_.end()) return {};
    return MemoryFigures{.active = uint64_t(JsonInt(*it, "active")),
                         .cache = uint64_t(JsonInt(*it, "cache")),
                         .peak = uint64_t(JsonInt(*it, "peak"))};
  }

  std::vector<TokenId> EndOfSequenceIds() const override { return {1}; }

 private:
  Json script_;
  std::vector<std::string> pieces_;
};

Result<std::unique_ptr<Engine>> OpenScripted(const EngineLoad& load) {
  Json script = load.config.contains("script") ? load.config["script"] : Json::object();
  {
    std::lock_guard lock(calls_mu);
    calls.loads++;
    calls.options = load.options;
  }
  if (std::string e = JsonString(script, "load_error"); !e.empty()) return Fail(e);
  return std::unique_ptr<Engine>(new ScriptedEngine(std::move(script)));
}

const EngineRegistrar kRegistrar{std::string(kScriptedModelType), OpenScripted};

}  // namespace

ScriptedCalls LastScriptedCalls() {
  std::lock_guard lock(calls_mu);
  return calls;
}

void ResetScriptedCalls() {
  std::lock_guard lock(calls_mu);
  calls = ScriptedCalls{};
}

}  // namespace pellinor::pnllm::testing
