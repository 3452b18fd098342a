// The gemma4_text architecture: alternating sliding-window and full attention
// layers with query/key/value normalisation (attention scale 1), proportional
// rotary embeddings on full layers, per-layer input embeddings gated into each
// layer's residual stream, later layers that reuse the key-value cache of the
// last earlier layer of their kind, and soft-capped logits over tied embeddings.
#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "engine/attention.h"
#include "engine/model.h"
#include "engine/ops.h"

namespace pellinor::pnllm::engine {

namespace {

struct Layer {
  bool sliding = true;
  int64_t head_dim = 0, kv_heads = 0, intermediate = 0;
  int kv_source = -1;  // layer whose cache this layer reads; itself unless shared
  bool k_eq_v = false;
  Matrix q, k, v, o, gate, up, down, pl_gate, pl_proj;
  std::vector<float> q_norm, k_norm, in_norm, post_attn_norm, pre_ff_norm, post_ff_norm,
      post_pl_norm;
  float scalar = 1.0f;
  Rope rope;
};

struct Gemma4State : public ModelState {
  std::vector<std::unique_ptr<KvCache>> caches;  // by layer; null for shared layers
};

class Gemma4 : public Model {
 public:
  explicit Gemma4(ThreadPool& pool, MemoryAccount& memory) : pool_(pool), memory_(memory) {}
  Result<> Load(const ModelLoad& load);
  std::unique_ptr<ModelState> NewState(int64_t max_step) override;
  Result<> Forward(std::span<const Token> tokens, ModelState& state, float* logits) override;
  int64_t VocabSize() const override { return vocab_; }
  uint64_t DecodeWeightBytes() const override;
  uint64_t WorkBytes() const override {
    return BufferBytes({&x_, &xn_, &q_, &k_, &v_, &att_, &o_, &g_, &u_, &ple_, &pli_, &plg_});
  }

 private:
  // The per-layer inputs of tokens [t0, t1) from the projection in pli_.
  void PerLayerInputs(std::span<const Token> tokens, int64_t t0, int64_t t1);
  // Query and key norms and rotations of tokens [t0, t1) of a layer.
  void NormAndTurn(const Layer& L, bool own, int64_t t0, int64_t t1);
  // The layers and logits of one token, as one chain of steps.
  void DecodeLayers(Gemma4State& st, int64_t pos0, float* logits);

  ThreadPool& pool_;
  MemoryAccount& memory_;
  int64_t hidden_ = 0, layers_ = 0, heads_ = 0, vocab_ = 0, window_ = 0;
  int64_t ple_dim_ = 0, ple_vocab_ = 0;
  float eps_ = 1e-6f, softcap_ = 0, embed_scale_ = 1;
  EmbedAndHead ends_;
  Matrix embed_pl_, pl_model_proj_;
  std::vector<float> pl_proj_norm_;
  std::vector<Layer> layer_;
  // Work buffers, grown to the largest run seen.
  std::vector<float> x_, xn_, q_, k_, v_, att_, o_, g_, u_, ple_, pli_, plg_;
  std::vector<float> rope_table_[2];  // sliding, full: cosines and sines of this run's positions
  DecodeChain chain_;
};

int64_t IntAt(const Json& j, const char* key, int64_t fallback) {
  return JsonInt(j, key, fallback);
}

Result<std::vector<std::string>> LayerTypes(const Json& c, int64_t layers) {
  std::vector<std::string> types;
  if (c.contains("layer_types") && c["layer_types"].is_array()) {
    for (const auto& t : c["layer_types"]) {
      if (!t.is_string()) return Fail("layer_types holds a non-string");
      types.push_back(t.get<std::string>());
    }
  } else {
    const int64_t pattern = IntAt(c, "sliding_window_pattern", 5);
    for (int64_t i = 0; i < layers; ++i) {
      types.push_back(pattern > 0 && (i + 1) % pattern == 0 ? "full_attention"
                                                            : "sliding_attention");
    }
  }
  if (static_cast<int64_t>(types.size()) != layers)
    return Fail("layer_types does not list every layer");
  for (const auto& t : types) {
    if (t != "full_attention" && t != "sliding_attention") {
      return Fail(Format("layer type %q is not supported", t));
    }
  }
  return types;
}

// Rotary settings of one layer kind: "default" turns every pair of the head
// (or the partial share of it); "proportional" spans the whole head but turns
// only the partial share of its pairs, with frequencies over the whole head.
Rope LayerRope(const Json& c, const std::string& kind, int64_t head_dim) {
  Json p = Json::object();
  if (c.contains("rope_parameters") && c["rope_parameters"].is_object()) {
    const Json& rp = c["rope_parameters"];
    if (rp.contains(kind) && rp[kind].is_object()) p = rp[kind];
  }
  const bool full = kind == "full_attention";
  double theta = JsonNumber(p, "rope_theta",
                            full ? JsonNumber(c, "rope_theta", 1000000.0)
                                 : JsonNumber(c, "rope_local_base_freq", 10000.0));
  double partial = JsonNumber(p, "partial_rotary_factor", 1.0);
  double factor = JsonNumber(p, "factor", 1.0);
  std::string type = JsonString(p, "rope_type", "default");
  if (type == "proportional") {
    int64_t angles = static_cast<int64_t>(partial * static_cast<double>(head_dim) / 2.0);
    return MakeRope(head_dim, angles, theta, static_cast<double>(head_dim), factor);
  }
  int64_t span = static_cast<int64_t>(static_cast<double>(head_dim) * partial);
  span -= span % 2;
  return MakeRope(span, span / 2, theta, static_cast<double>(span), factor);
}

float Bf16Round(float f) { return BF16ToFloat(FloatToBF16(f)); }

}  // namespace

Result<> Gemma4::Load(const ModelLoad& load) {
  const Json& c = TextConfig(load.config);
  const TensorStore& s = load.store;
  const QuantTable quant = QuantTable::FromConfig(load.config);
  hidden_ = IntAt(c, "hidden_size", 0);
  layers_ = IntAt(c, "num_hidden_layers", 0);
  heads_ = IntAt(c, "num_attention_heads", 0);
  vocab_ = IntAt(c, "vocab_size", 0);
  const int64_t kv_heads = IntAt(c, "num_key_value_heads", 0);
  const int64_t head_dim = IntAt(c, "head_dim", heads_ > 0 ? hidden_ / heads_ : 0);
  const int64_t global_head_dim =
      IntAt(c, "global_head_dim", head_dim) > 0 ? IntAt(c, "global_head_dim", head_dim) : head_dim;
  const int64_t global_kv_heads = IntAt(c, "num_global_key_value_heads", kv_heads);
  window_ = IntAt(c, "sliding_window", 512);
  eps_ = static_cast<float>(JsonNumber(c, "rms_norm_eps", 1e-6));
  softcap_ = static_cast<float>(JsonNumber(c, "final_logit_softcapping", 0.0));
  ple_dim_ = IntAt(c, "hidden_size_per_layer_input", 0);
  ple_vocab_ = IntAt(c, "vocab_size_per_layer_input", vocab_);
  const bool tied =
      JsonBool(c, "tie_word_embeddings", JsonBool(load.config, "tie_word_embeddings", true));
  if (hidden_ <= 0 || layers_ <= 0 || heads_ <= 0 || vocab_ <= 0 || kv_heads <= 0 ||
      head_dim <= 0 || heads_ % kv_heads != 0) {
    return Fail("the model configuration lacks its sizes");
  }
  if (JsonBool(c, "enable_moe_block", false))
    return Fail("mixture-of-experts layers are not supported");
  if (JsonBool(c, "attention_bias", false)) return Fail("attention biases are not supported");
  const bool k_eq_v = JsonBool(c, "attention_k_eq_v", false);
  const bool double_wide = JsonBool(c, "use_double_wide_mlp", false);
  const int64_t shared = IntAt(c, "num_kv_shared_layers", 0);
  const int64_t first_shared = shared > 0 ? layers_ - shared : layers_;
  auto types = LayerTypes(c, layers_);
  if (!types) return Fail(types.error());

  // The embedding is scaled by sqrt(hidden) rounded to bfloat16, as the
  // released weights were run.
  embed_scale_ = Bf16Round(std::sqrt(static_cast<float>(hidden_)));
  if (auto r = ends_.Load(s, quant, vocab_, hidden_, tied); !r) return r;
  if (ple_dim_ > 0) {
    auto e = LoadMatrix(s, quant, "model.embed_tokens_per_layer", ple_vocab_, layers_ * ple_dim_);
    if (!e) return Fail(e.error());
    embed_pl_ = *e;
    auto p = LoadMatrix(s, quant, "model.per_layer_model_projection", layers_ * ple_dim_, hidden_);
    if (!p) return Fail(p.error());
    pl_model_proj_ = *p;
    auto n = LoadVector(s, "model.per_layer_projection_norm.weight", ple_dim_);
    if (!n) return Fail(n.error());
    pl_proj_norm_ = std::move(*n);
  }

  // Intermediate sizes may be one number or one per layer.
  std::vector<int64_t> inter(static_cast<size_t>(layers_), IntAt(c, "intermediate_size", 0));
  if (c.contains("intermediate_size") && c["intermediate_size"].is_array()) {
    const Json& a = c["intermediate_size"];
    if (static_cast<int64_t>(a.size()) != layers_)
      return Fail("intermediate_size does not list every layer");
    for (int64_t i = 0; i < layers_; ++i)
      inter[i] = a[i].is_number_integer() ? a[i].get<int64_t>() : 0;
  }

  layer_.resize(static_cast<size_t>(layers_));
  for (int64_t i = 0; i < layers_; ++i) {
    Layer& L = layer_[i];
    const std::string p = "model.layers." + std::to_string(i) + ".";
    L.sliding = (*types)[i] == "sliding_attention";
    L.head_dim = L.sliding ? head_dim : global_head_dim;
    // Full layers whose values are their keys have their own head count.
    L.kv_heads = !L.sliding && k_eq_v && global_kv_heads > 0 ? global_kv_heads : kv_heads;
    if (heads_ % L.kv_heads != 0) return Fail("attention heads do not divide into key-value heads");
    L.k_eq_v = k_eq_v && !L.sliding;
    L.intermediate = inter[i] * (double_wide && i >= first_shared ? 2 : 1);
    L.kv_source = static_cast<int>(i);
    if (i >= first_shared) {
      L.kv_source = -1;
      for (int64_t j = first_shared - 1; j >= 0; --j) {
        if ((*types)[j] == (*types)[i]) {
          L.kv_source = static_cast<int>(j);
          break;
        }
      }
      if (L.kv_source < 0)
        return Fail(Format("layer %d shares a cache no earlier layer provides", i));
    }
    L.rope = LayerRope(c, (*types)[i], L.head_dim);
    const int64_t q_out = heads_ * L.head_dim, kv_out = L.kv_heads * L.head_dim;
    const bool own_kv = L.kv_source == i;
    const MatrixSlot wants[] = {
        {&L.q, "self_attn.q_proj", q_out, hidden_, true},
        {&L.k, "self_attn.k_proj", kv_out, hidden_, own_kv},
        {&L.v, "self_attn.v_proj", kv_out, hidden_, own_kv && !L.k_eq_v},
        {&L.o, "self_attn.o_proj", hidden_, q_out, true},
        {&L.gate, "mlp.gate_proj", L.intermediate, hidden_, true},
        {&L.up, "mlp.up_proj", L.intermediate, hidden_, true},
        {&L.down, "mlp.down_proj", hidden_, L.intermediate, true},
        {&L.pl_gate, "per_layer_input_gate", ple_dim_, hidden_, ple_dim_ > 0},
        {&L.pl_proj, "per_layer_projection", hidden_, ple_dim_, ple_dim_ > 0},
    };
    if (auto r = LoadMatrices(s, quant, p, wants); !r) return r;
    const VectorSlot vecs[] = {
        {&L.q_norm, "self_attn.q_norm.weight", L.head_dim, true},
        {&L.k_norm, "self_attn.k_norm.weight", L.head_dim, own_kv},
        {&L.in_norm, "input_layernorm.weight", hidden_, true},
        {&L.post_attn_norm, "post_attention_layernorm.weight", hidden_, true},
        {&L.pre_ff_norm, "pre_feedforward_layernorm.weight", hidden_, true},
        {&L.post_ff_norm, "post_feedforward_layernorm.weight", hidden_, true},
        {&L.post_pl_norm, "post_per_layer_input_norm.weight", hidden_, ple_dim_ > 0},
    };
    if (auto r = LoadVectors(s, p, vecs); !r) return r;
    if (HasTensor(s, p + "layer_scalar")) {
      auto sc = LoadVector(s, p + "layer_scalar", 1);
      if (!sc) return Fail(sc.error());
      L.scalar = (*sc)[0];
    }
  }
  return {};
}

uint64_t Gemma4::DecodeWeightBytes() const {
  uint64_t n = ends_.DecodeBytes() + pl_model_proj_.Bytes();
  if (ple_dim_ > 0)
    n += embed_pl_.Bytes() / static_cast<uint64_t>(std::max<int64_t>(1, ple_vocab_));
  for (const auto& L : layer_) {
    for (const Matrix* m :
         {&L.q, &L.k, &L.v, &L.o, &L.gate, &L.up, &L.down, &L.pl_gate, &L.pl_proj}) {
      if (m->data != nullptr) n += m->Bytes();
    }
  }
  return n;
}

std::unique_ptr<ModelState> Gemma4::NewState(int64_t max_step) {
  auto st = std::make_unique<Gemma4State>();
  st->caches.resize(layer_.size());
  for (size_t i = 0; i < layer_.size(); ++i) {
    const Layer& L = layer_[i];
    if (L.kv_source != static_cast<int>(i)) continue;
    st->caches[i] = std::make_unique<KvCache>(L.kv_heads, L.head_dim, L.sliding ? window_ : 0,
                                              max_step, &memory_);
  }
  return st;
}

Result<> Gemma4::Forward(std::span<const Token> tokens, ModelState& state_base, float* logits) {
  auto& st = static_cast<Gemma4State&>(state_base);
  const int64_t T = static_cast<int64_t>(tokens.size());
  if (T == 0) return {};
  if (auto r = CheckStep(st.caches, T); !r) return r;
  const int64_t pos0 = st.length();
  const int64_t H = hidden_;
  int64_t max_q = 0, max_kv = 0, max_inter = 0;
  for (const auto& L : layer_) {
    max_q = std::max(max_q, heads_ * L.head_dim);
    max_kv = std::max(max_kv, L.kv_heads * L.head_dim);
    max_inter = std::max(max_inter, L.intermediate);
  }
  Grow(x_, T * H);
  Grow(xn_, T * H);
  Grow(o_, T * H);
  Grow(q_, T * max_q);
  Grow(att_, T * max_q);
  Grow(k_, T * max_kv);
  Grow(v_, T * max_kv);
  Grow(g_, T * max_inter);
  Grow(u_, T * max_inter);

  if (auto r = ends_.Embed(tokens, x_.data()); !r) return r;
  ForRows(pool_, T * H, 16384, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) x_[i] *= embed_scale_;
  });
  // Each kind of layer turns by the same angles.
  bool tabled[2] = {false, false};
  for (const auto& L : layer_) {
    if (!tabled[L.sliding]) L.rope.Table(pos0, T, rope_table_[L.sliding]);
    tabled[L.sliding] = true;
  }

  // Per-layer inputs: a per-layer token embedding plus a projection of the
  // token's embedding, each layer's share normalised.
  const int64_t LP = layers_ * ple_dim_;
  if (T == 1) chain_.Clear();
  if (ple_dim_ > 0) {
    Grow(ple_, T * LP);
    Grow(pli_, T * LP);
    Grow(plg_, T * ple_dim_);
    if (T == 1) {
      chain_.Project(pool_, {{&pl_model_proj_, pli_.data()}}, x_.data());
      const Token tok = tokens[0];
      chain_.One([this, tok] { PerLayerInputs(std::span<const Token>(&tok, 1), 0, 1); });
    } else {
      MatMul(pool_, pl_model_proj_, x_.data(), T, pli_.data());
      ForRows(pool_, T, 1, [&](int64_t t0, int64_t t1) { PerLayerInputs(tokens, t0, t1); });
    }
  }
  if (T == 1) {
    DecodeLayers(st, pos0, logits);
    return {};
  }

  for (int64_t li = 0; li < layers_; ++li) {
    const Layer& L = layer_[li];
    const int64_t kvn = L.kv_heads * L.head_dim;
    RmsNormRows(pool_, x_.data(), L.in_norm.data(), T, H, eps_, xn_.data());
    const bool own = L.kv_source == li;
    if (own && !L.k_eq_v) {
      Project(pool_, {{&L.q, q_.data()}, {&L.k, k_.data()}, {&L.v, v_.data()}}, xn_.data(), T);
    } else if (own) {
      Project(pool_, {{&L.q, q_.data()}, {&L.k, k_.data()}}, xn_.data(), T);
      std::copy(k_.begin(), k_.begin() + T * kvn, v_.begin());  // values are the raw keys
    } else {
      Project(pool_, {{&L.q, q_.data()}}, xn_.data(), T);
    }
    ForRows(pool_, T, 4, [&](int64_t t0, int64_t t1) { NormAndTurn(L, own, t0, t1); });
    KvCache& cache = *st.caches[L.kv_source];
    if (own) cache.Append(k_.data(), v_.data(), T);
    Attend(pool_, q_.data(), T, pos0, heads_, 1.0f, cache, att_.data());
    Project(pool_, {{&L.o, o_.data()}}, att_.data(), T);
    AddResidual(pool_, x_.data(), o_.data(), T, H, eps_,
                {.out = L.post_attn_norm.data(), .next = L.pre_ff_norm.data()}, xn_.data());
    ProjectGated(pool_, L.gate, L.up, xn_.data(), T, Activation::kGeluTanh, g_.data(), u_.data());
    Project(pool_, {{&L.down, o_.data()}}, g_.data(), T);
    AddResidual(pool_, x_.data(), o_.data(), T, H, eps_, {.out = L.post_ff_norm.data()});
    if (ple_dim_ > 0) {
      ProjectActivated(pool_, L.pl_gate, x_.data(), T, Activation::kGeluTanh,
                       pli_.data() + li * ple_dim_, LP, plg_.data());
      Project(pool_, {{&L.pl_proj, o_.data()}}, plg_.data(), T);
      AddResidual(pool_, x_.data(), o_.data(), T, H, eps_, {.out = L.post_pl_norm.data()});
    }
    if (L.scalar != 1.0f) {
      ForRows(pool_, T * H, 16384, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) x_[i] *= L.scalar;
      });
    }
  }
  Advance(st, T);
  if (logits == nullptr) return {};
  ends_.Logits(pool_, x_.data() + (T - 1) * H, eps_, xn_.data(), logits);
  if (softcap_ > 0) {
    const KernelTable& k = Kernels();
    pool_.ParallelFor(vocab_, 8192,
                      [&](int64_t b, int64_t e) { k.softcap(logits + b, e - b, softcap_); });
  }
  return {};
}

void Gemma4::PerLayerInputs(std::span<const Token> tokens, int64_t t0, int64_t t1) {
  const int64_t LP = layers_ * ple_dim_;
  const float proj_scale = 1.0f / std::sqrt(static_cast<float>(hidden_));
  const float emb_scale = std::sqrt(static_cast<float>(ple_dim_));
  const float mix = 1.0f / std::sqrt(2.0f);
  for (int64_t t = t0; t < t1; ++t) {
    Token tok = tokens[t] < ple_vocab_ ? tokens[t] : 0;
    ReadRow(embed_pl_, tok, ple_.data() + t * LP);
    for (int64_t l = 0; l < layers_; ++l) {
      float* p = pli_.data() + t * LP + l * ple_dim_;
      for (int64_t i = 0; i < ple_dim_; ++i) p[i] *= proj_scale;
      RmsNorm(p, pl_proj_norm_.data(), ple_dim_, eps_, p);
      const float* e = ple_.data() + t * LP + l * ple_dim_;
      for (int64_t i = 0; i < ple_dim_; ++i) p[i] = (p[i] + e[i] * emb_scale) * mix;
    }
  }
}

void Gemma4::NormAndTurn(const Layer& L, bool own, int64_t t0, int64_t t1) {
  const int64_t D = L.head_dim, qn = heads_ * D, kvn = L.kv_heads * D;
  const std::vector<float>& angles = rope_table_[L.sliding];
  for (int64_t t = t0; t < t1; ++t) {
    const float* turn = angles.data() + t * L.rope.span;
    for (int64_t h = 0; h < heads_; ++h) {
      float* qh = q_.data() + t * qn + h * D;
      RmsNorm(qh, L.q_norm.data(), D, eps_, qh);
      L.rope.ApplyRow(qh, turn);
    }
    if (!own) continue;
    for (int64_t h = 0; h < L.kv_heads; ++h) {
      float* kh = k_.data() + t * kvn + h * D;
      float* vh = v_.data() + t * kvn + h * D;
      RmsNorm(kh, L.k_norm.data(), D, eps_, kh);
      RmsNorm(vh, nullptr, D, eps_, vh);
      L.rope.ApplyRow(kh, turn);
    }
  }
}

void Gemma4::DecodeLayers(Gemma4State& st, int64_t pos0, float* logits) {
  DecodeChain& c = chain_;
  const int64_t H = hidden_;
  for (int64_t li = 0; li < layers_; ++li) {
    const Layer& L = layer_[li];
    const bool own = L.kv_source == li;
    const int64_t kvn = L.kv_heads * L.head_dim;
    c.One([this, &L] { RmsNorm(x_.data(), L.in_norm.data(), hidden_, eps_, xn_.data()); });
    if (own && !L.k_eq_v) {
      c.Project(pool_, {{&L.q, q_.data()}, {&L.k, k_.data()}, {&L.v, v_.data()}}, xn_.data());
    } else if (own) {
      c.Project(pool_, {{&L.q, q_.data()}, {&L.k, k_.data()}}, xn_.data());
    } else {
      c.Project(pool_, {{&L.q, q_.data()}}, xn_.data());
    }
    KvCache& cache = *st.caches[L.kv_source];
    c.One([this, &L, &cache, own, kvn] {
      if (own && L.k_eq_v) std::copy(k_.begin(), k_.begin() + kvn, v_.begin());
      NormAndTurn(L, own, 0, 1);
      if (own) cache.Append(k_.data(), v_.data(), 1);
    });
    c.Attend(pool_, q_.data(), pos0, heads_, 1.0f, cache, att_.data());
    c.Project(pool_, {{&L.o, o_.data()}}, att_.data());
    c.One([this, &L] {
      AddResidual(x_.data(), o_.data(), 1, hidden_, eps_,
                  {.out = L.post_attn_norm.data(), .next = L.pre_ff_norm.data()}, xn_.data());
    });
    c.Gated(pool_, L.gate, &L.up, xn_.data(), Activation::kGeluTanh, g_.data(), u_.data(), nullptr);
    c.Project(pool_, {{&L.down, o_.data()}}, g_.data());
    c.One([this, &L] {
      AddResidual(x_.data(), o_.data(), 1, hidden_, eps_, {.out = L.post_ff_norm.data()});
    });
    if (ple_dim_ > 0) {
      c.Gated(pool_, L.pl_gate, nullptr, x_.data(), Activation::kGeluTanh, plg_.data(), nullptr,
              pli_.data() + li * ple_dim_);
      c.Project(pool_, {{&L.pl_proj, o_.data()}}, plg_.data());
      c.One([this, &L] {
        AddResidual(x_.data(), o_.data(), 1, hidden_, eps_, {.out = L.post_pl_norm.data()});
      });
    }
    if (L.scalar != 1.0f) {
      c.One([this, &L, H] {
        for (int64_t i = 0; i < H; ++i) x_[i] *= L.scalar;
      });
    }
  }
  if (logits != nullptr) {
    ends_.AddLogits(c, pool_, x_.data(), eps_, xn_.data(), logits);
    if (softcap_ > 0) {
      c.For(vocab_, 8192, [this, logits](int64_t b, int64_t e) {
        Kernels().softcap(logits + b, e - b, softcap_);
      });
    }
  }
  c.Run(pool_);
  Advance(st, 1);
}

Result<std::unique_ptr<Model>> LoadGemma4(const ModelLoad& load) { return LoadModel<Gemma4>(load); }

}  // namespace pellinor::pnllm::engine
