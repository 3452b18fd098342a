#include "engine/cpu_engine.h"

#include <xmmintrin.h>

#include <chrono>
#include <random>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "engine/chat_format.h"
#include "engine/detokenizer.h"
#include "engine/model.h"
#include "engine/safetensors.h"
#include "engine/sampler.h"
#include "engine/thread_pool.h"
#include "engine/tokenizer.h"

namespace pellinor::pnllm::engine {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A token named in tokenizer_config.json: a string or {"content": ...}.
std::string NamedToken(const Json& j, const char* key) {
  if (!j.contains(key)) return {};
  const Json& v = j[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) return JsonString(v, "content");
  return {};
}

void AddIds(const Json& j, const char* key, std::set<Token>& out) {
  if (!j.is_object() || !j.contains(key)) return;
  const Json& v = j[key];
  if (v.is_number_integer()) out.insert(static_cast<Token>(v.get<int64_t>()));
  if (v.is_array()) {
    for (const auto& x : v) {
      if (x.is_number_integer()) out.insert(static_cast<Token>(x.get<int64_t>()));
    }
  }
}

Result<Json> ReadJsonFile(const std::filesystem::path& p) {
  auto text = ReadFile(p);
  if (!text) return Fail(text.error());
  auto j = ParseJson(*text);
  if (!j) return Wrap(j.error(), "reading " + p.filename().string());
  return j;
}

// The chat template text: chat_template.jinja, else chat_template.json, else
// the "chat_template" of tokenizer_config.json; empty when there is none.
std::string ChatTemplateText(const std::filesystem::path& snapshot, const Json& tokenizer_config) {
  if (auto t = ReadFile(snapshot / "chat_template.jinja")) return *t;
  if (auto j = ReadJsonFile(snapshot / "chat_template.json")) {
    if (j->is_object()) return JsonString(*j, "chat_template");
  }
  if (tokenizer_config.contains("chat_template")) {
    const Json& t = tokenizer_config["chat_template"];
    if (t.is_string()) return t.get<std::string>();
    if (t.is_array()) {  // named templates: use "default"
      for (const auto& e : t) {
        if (JsonString(e, "name") == "default") return JsonString(e, "template");
      }
    }
  }
  return {};
}

class CpuEngine : public Engine {
 public:
  Result<> Open(const EngineLoad& load);
  std::string ModelType() const override { return model_type_; }
  Result<std::vector<TokenId>> PrepareChat(const ChatRequest& request) override;
  Result<Completion> Generate(std::span<const TokenId> prompt, const SamplingParams& params,
                              const GenerateCallbacks& callbacks) override;
  MemoryFigures Memory() const override;
  std::vector<TokenId> EndOfSequenceIds() const override { return {eos_.begin(), eos_.end()}; }

 private:
  Result<Completion> GenerateUnguarded(std::span<const TokenId> prompt,
                                       const SamplingParams& params,
                                       const GenerateCallbacks& callbacks);

  std::string model_type_;
  std::unique_ptr<ThreadPool> pool_;
  MemoryAccount memory_;
  TensorStore store_;
  std::unique_ptr<Model> model_;
  std::unique_ptr<Tokenizer> tokenizer_;
  ChatFormat format_;
  std::set<Token> eos_;
  uint64_t work_ = 0;  // work buffer bytes counted as in use
};

Result<> CpuEngine::Open(const EngineLoad& load) {
  const Json& config = load.config;
  model_type_ = ModelTypeOf(config);
  const Json& text = TextConfig(config);
  std::string arch = JsonString(text, "model_type", model_type_);
  ChatFamily family;
  Result<std::unique_ptr<Model>> (*loader)(const ModelLoad&);
  if (arch == "gemma4_text" || arch == "gemma4" || arch == "gemma4_unified" ||
      arch == "gemma4_unified_text") {
    family = ChatFamily::kGemma;
    loader = &LoadGemma4;
  } else if (arch == "qwen3_5" || arch == "qwen3_5_text") {
    family = ChatFamily::kQwen;
    loader = &LoadQwen35;
  } else {
    return Fail(
        Format("model type %q is not supported by this engine", arch.empty() ? model_type_ : arch),
        std::string(kUnsupportedModel));
  }

  auto store = TensorStore::OpenSnapshot(load.snapshot);
  if (!store) return Wrap(store.error(), "mapping weights");
  store_ = std::move(*store);
  uint64_t weight_bytes = 0;
  for (const auto& [name, t] : store_.tensors()) weight_bytes += t.nbytes;
  memory_.Add(static_cast<int64_t>(weight_bytes));

  pool_ = std::make_unique<ThreadPool>();
  auto model = loader(ModelLoad{config, store_, *pool_, memory_});
  if (!model) return Wrap(model.error(), "loading the model");
  model_ = std::move(*model);

  auto tok = Tokenizer::FromFile(load.snapshot / "tokenizer.json");
  if (!tok) return Wrap(tok.error(), "loading the tokenizer");
  tokenizer_ = std::move(*tok);

  Json tokenizer_config = Json::object();
  if (auto tc = ReadJsonFile(load.snapshot / "tokenizer_config.json"); tc && tc->is_object()) {
    tokenizer_config = std::move(*tc);
  }
  format_ = MakeChatFormat(family, ChatTemplateText(load.snapshot, tokenizer_config),
                           NamedToken(tokenizer_config, "bos_token"));

  // End of sequence: every id the snapshot names, from the generation config,
  // the model config and the tokenizer config.
  if (auto gc = ReadJsonFile(load.snapshot / "generation_config.json"); gc)
    AddIds(*gc, "eos_token_id", eos_);
  AddIds(config, "eos_token_id", eos_);
  AddIds(text, "eos_token_id", eos_);
  if (std::string eos = NamedToken(tokenizer_config, "eos_token"); !eos.empty()) {
    if (auto id = tokenizer_->Find(eos)) eos_.insert(*id);
  }
  if (eos_.empty()) return Fail("the snapshot names no end-of-sequence token");
  return {};
}

Result<std::vector<TokenId>> CpuEngine::PrepareChat(const ChatRequest& request) try {
  bool thinking = false;
  if (request.template_context.is_object() &&
      request.template_context.contains("enable_thinking")) {
    const Json& v = request.template_context["enable_thinking"];
    thinking = v.is_boolean() ? v.get<bool>() : false;
  } else {
    thinking = format_.family == ChatFamily::kQwen;  // the family's default
  }
  auto ids = tokenizer_->Encode(format_.Render(request.user_text, thinking));
  if (!ids) return Fail(ids.error());
  return std::vector<TokenId>(ids->begin(), ids->end());
} catch (const std::bad_alloc&) {
  return Fail("tokenizing: out of memory", std::string(kOutOfMemory));
}

// Nothing may be thrown across the engine interface: an allocation that fails
// while the cache grows becomes an error with the out-of-memory code.
Result<Completion> CpuEngine::Generate(std::span<const TokenId> prompt,
                                       const SamplingParams& params,
                                       const GenerateCallbacks& callbacks) {
  try {
    auto done = GenerateUnguarded(prompt, params, callbacks);
    // Taken once the run has handed its work buffers back to the cache.
    if (done) done->memory = Memory();
    return done;
  } catch (const std::bad_alloc&) {
    return Fail("generating: out of memory", std::string(kOutOfMemory));
  } catch (const std::exception& e) {
    return Fail(Format("generating: %s", e.what()));
  }
}

Result<Completion> CpuEngine::GenerateUnguarded(std::span<const TokenId> prompt,
                                                const SamplingParams& params,
                                                const GenerateCallbacks& callbacks) {
  if (prompt.empty()) return Fail("the prompt has no tokens");
  const unsigned saved_csr = _mm_getcsr();
  SetFastFloatMode();
  struct RestoreCsr {
    unsigned csr;
    ~RestoreCsr() { _mm_setcsr(csr); }
  } restore{saved_csr};

  const int64_t step = std::max<int64_t>(1, params.prefill_step_size);
  const int64_t n = static_cast<int64_t>(prompt.size());
  const int64_t vocab = model_->VocabSize();
  std::vector<float> logits(static_cast<size_t>(vocab));
  auto stop_requested = [&] { return callbacks.should_stop && callbacks.should_stop(); };

  // Work buffers kept from the last run are in use again; whatever they grow
  // to is counted as it happens, and they count as cached once this run ends.
  memory_.SetCached(0);
  memory_.Add(static_cast<int64_t>(model_->WorkBytes()));
  work_ = model_->WorkBytes();
  auto account_work = [&] {
    const uint64_t now = model_->WorkBytes();
    if (now > work_) memory_.Add(static_cast<int64_t>(now - work_));
    work_ = now;
  };
  struct ReleaseWork {
    CpuEngine* e;
    ~ReleaseWork() {
      e->memory_.Sub(static_cast<int64_t>(e->work_));
      e->memory_.SetCached(e->work_);
      e->work_ = 0;
    }
  } release{this};

  Completion done;
  done.prompt_tokens = n;
  std::unique_ptr<ModelState> state = model_->NewState(step);
  const auto t0 = Clock::now();
  for (int64_t at = 0; at < n; at += step) {
    const int64_t len = std::min(step, n - at);
    const bool last = at + len == n;
    auto r = model_->Forward(prompt.subspan(static_cast<size_t>(at), static_cast<size_t>(len)),
                             *state, last ? logits.data() : nullptr);
    if (!r) return Wrap(r.error(), "processing the prompt");
    account_work();
    if (callbacks.on_prefill) callbacks.on_prefill(at + len, n);
    if (!last && stop_requested()) {
      done.prompt_seconds = Seconds(t0, Clock::now());
      done.stop_reason = StopReason::kCancelled;
      return done;
    }
  }
  const auto t1 = Clock::now();
  done.prompt_seconds = Seconds(t0, t1);

  Sampler sampler(params.temperature, params.top_p,
                  std::random_device{}() ^ static_cast<uint64_t>(t1.time_since_epoch().count()));
  StreamingDetokenizer detok(*tokenizer_);
  auto emit = [&](const std::string& piece) {
    if (!piece.empty() && callbacks.on_text) callbacks.on_text(piece);
  };
  done.stop_reason = StopReason::kLength;
  while (done.generated_tokens < params.max_tokens) {
    const Token next = sampler.Next(logits.data(), vocab);
    if (eos_.count(next) != 0) {
      done.stop_reason = StopReason::kStop;
      break;
    }
    ++done.generated_tokens;
    emit(detok.Add(next));
    if (done.generated_tokens >= params.max_tokens) break;
    if (stop_requested()) {
      done.stop_reason = StopReason::kCancelled;
      break;
    }
    const Token one[1] = {next};
    auto r = model_->Forward(one, *state, logits.data());
    if (!r) {
      emit(detok.Flush());
      return Wrap(r.error(), "generating");
    }
    account_work();
  }
  emit(detok.Flush());
  done.generate_seconds = Seconds(t1, Clock::now());
  return done;
}

MemoryFigures CpuEngine::Memory() const {
  MemoryFigures m;
  m.active = memory_.active();
  m.cache = memory_.cached();
  m.peak = memory_.peak();
  return m;
}

Result<std::unique_ptr<Engine>> Open(const EngineLoad& load) { return OpenCpuEngine(load); }

const EngineRegistrar kGemma4("gemma4", &Open);
const EngineRegistrar kGemma4Text("gemma4_text", &Open);
const EngineRegistrar kGemma4Unified("gemma4_unified", &Open);
const EngineRegistrar kGemma4UnifiedText("gemma4_unified_text", &Open);
const EngineRegistrar kQwen35("qwen3_5", &Open);
const EngineRegistrar kQwen35Text("qwen3_5_text", &Open);

}  // namespace

Result<std::unique_ptr<Engine>> OpenCpuEngine(const EngineLoad& load) {
  try {
    auto e = std::make_unique<CpuEngine>();
    if (auto r = e->Open(load); !r) return Fail(r.error());
    return std::unique_ptr<Engine>(std::move(e));
  } catch (const std::bad_alloc&) {
    return Fail("loading the model: out of memory", std::string(kOutOfMemory));
  } catch (const std::exception& e) {
    return Fail(Format("loading the model: %s", e.what()));
  }
}

}  // namespace pellinor::pnllm::engine
