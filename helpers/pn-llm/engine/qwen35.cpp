// The qwen3_5 architecture: a hybrid of gated linear-attention layers (a gated
// delta rule over a per-head state, fed by a short causal convolution) and,
// every few layers, full attention with an output gate, query/key norms and
// partial rotary embeddings.
#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "engine/attention.h"
#include "engine/model.h"
#include "engine/ops.h"

namespace pellinor::pnllm::engine {

namespace {

// One struct serves both layer kinds, and Load fills just the members of the kind in question. The
// matrices of the other kind keep null data, which DecodeWeightBytes relies on to skip them.
struct Layer {
  bool linear = true;
  // full attention
  Matrix q, k, v, o;
  // Both have head_dim_ entries and are shared by the heads of the layer.
  std::vector<float> q_norm, k_norm;
  // linear attention
  Matrix in_qkv, in_z, in_b, in_a, out;
  // conv is flat, with kernel_ weights in a row for each channel: weight j of channel ch is at ch
  // * kernel_ + j.
  std::vector<float> conv, dt_bias, a_log, gated_norm;
  // both
  Matrix gate, up, down;
  std::vector<float> in_norm, post_norm;
};

// What one sequence carries from run to run. The three vectors are indexed by layer number and
// have a slot for each layer, so the slots of the other layer kind are null or empty.
struct QwenState : public ModelState {
  std::vector<std::unique_ptr<KvCache>> caches;  // full-attention layers
  std::vector<std::vector<float>> conv;          // linear layers: [K-1][conv_dim]
  std::vector<std::vector<float>> recurrent;     // linear layers: [Hv][Dv][Dk]
  MemoryAccount* account = nullptr;
  // Counts the linear layers' arrays alone. The caches are given the account themselves, so adding
  // them here would charge them twice.
  int64_t bytes = 0;
  ~QwenState() override {
    if (account != nullptr) account->Sub(bytes);
  }
};

// Load must succeed before NewState or Forward is called. The sequence lives in QwenState, but the
// work buffers, the rotary table and the decode chain belong to the model, so two Forward calls on
// one model must not overlap, even with different states.
class Qwen35 : public Model {
 public:
  Qwen35(ThreadPool& pool, MemoryAccount& memory) : pool_(pool), memory_(memory) {}
  Result<> Load(const ModelLoad& load);
  std::unique_ptr<ModelState> NewState(int64_t max_step) override;
  Result<> Forward(std::span<const Token> tokens, ModelState& state, float* logits) override;
  int64_t VocabSize() const override { return vocab_; }
  uint64_t DecodeWeightBytes() const override;
  uint64_t WorkBytes() const override {
    return BufferBytes({&x_, &xn_, &q_, &k_, &v_, &att_, &o_, &g_, &u_, &z_, &b_, &a_, &conv_out_});
  }

 private:
  void LinearAttention(const Layer& L, QwenState& st, int64_t li, int64_t T);
  // LinearAttention's two parts: the convolution with the q and k norms, on
  // one thread; then the delta rule of value heads [h0, h1).
  void Convolve(const Layer& L, QwenState& st, int64_t li, int64_t T);
  void DeltaHeads(const Layer& L, QwenState& st, int64_t li, int64_t T, int64_t h0, int64_t h1);
  // Query and key norms and rotations of tokens [t0, t1), the queries packed
  // into o_.
  void NormAndTurn(const Layer& L, int64_t t0, int64_t t1);
  // The output gate on the attention of T tokens.
  void GateAttention(int64_t T);
  // The layers and logits of one token, as one chain of steps.
  void DecodeLayers(QwenState& st, int64_t pos0, float* logits);

  ThreadPool& pool_;
  MemoryAccount& memory_;
  int64_t hidden_ = 0, layers_ = 0, heads_ = 0, kv_heads_ = 0, head_dim_ = 0, vocab_ = 0,
          inter_ = 0;
  int64_t hk_ = 0, hv_ = 0, dk_ = 0, dv_ = 0, kernel_ = 0, conv_dim_ = 0;
  float eps_ = 1e-6f;
  EmbedAndHead ends_;
  Rope rope_;
  std::vector<float> rope_table_;
  std::vector<Layer> layer_;
  // Buffers change meaning with the layer kind. q_ holds the joined q, k and v channels in a
  // linear layer, but queries with their gates in full attention; o_ first holds the packed
  // queries and later the output of a projection.
  std::vector<float> x_, xn_, q_, k_, v_, att_, o_, g_, u_, z_, b_, a_, conv_out_;
  DecodeChain chain_;
};

}  // namespace

// The sizes are checked before anything is dimensioned by them, and the layer kinds are settled
// before the weights, since the kind decides which tensors to ask for. A failed load can leave the
// members partly filled.
Result<> Qwen35::Load(const ModelLoad& load) {
  const Json& c = TextConfig(load.config);
  const TensorStore& s = load.store;
  const QuantTable quant = QuantTable::FromConfig(load.config);
  hidden_ = JsonInt(c, "hidden_size");
  layers_ = JsonInt(c, "num_hidden_layers");
  heads_ = JsonInt(c, "num_attention_heads");
  kv_heads_ = JsonInt(c, "num_key_value_heads");
  // The division runs before the sizes are checked, hence the guard against zero heads; the check
  // below then rejects the 0.
  head_dim_ = JsonInt(c, "head_dim", heads_ > 0 ? hidden_ / heads_ : 0);
  vocab_ = JsonInt(c, "vocab_size");
  inter_ = JsonInt(c, "intermediate_size");
  hk_ = JsonInt(c, "linear_num_key_heads");
  hv_ = JsonInt(c, "linear_num_value_heads");
  dk_ = JsonInt(c, "linear_key_head_dim");
  dv_ = JsonInt(c, "linear_value_head_dim");
  kernel_ = JsonInt(c, "linear_conv_kernel_dim", 4);
  eps_ = static_cast<float>(JsonNumber(c, "rms_norm_eps", 1e-6));
  const bool tied =
      JsonBool(c, "tie_word_embeddings", JsonBool(load.config, "tie_word_embeddings", false));
  // DeltaHeads maps value head h to key head h / (hv_ / hk_), which needs an exact division. With
  // 4 value and 2 key heads, heads 0 and 1 read key head 0; with 5 and 2, head 4 would read key
  // head 2, which does not exist.
  if (hidden_ <= 0 || layers_ <= 0 || heads_ <= 0 || kv_heads_ <= 0 || head_dim_ <= 0 ||
      vocab_ <= 0 || inter_ <= 0 || hk_ <= 0 || hv_ <= 0 || dk_ <= 0 || dv_ <= 0 || kernel_ < 1 ||
      heads_ % kv_heads_ != 0 || hv_ % hk_ != 0) {
    return Fail("the model configuration lacks its sizes");
  }
  if (JsonInt(c, "num_experts", 0) > 0) return Fail("mixture-of-experts layers are not supported");
  if (JsonBool(c, "attention_bias", false)) return Fail("attention biases are not supported");
  // GateAttention reads a gate from the second half of each head's query projection without asking
  // whether there is one, so q_proj is loaded at double width and models without the gate are
  // refused.
  if (!JsonBool(c, "attn_output_gate", true))
    return Fail("attention without an output gate is not supported");
  // A row holds the q channels of the key heads, then their k channels, then the v channels of the
  // value heads. With hk 2, dk 4, hv 4 and dv 8 that is 8 + 8 + 32 = 48, and v starts at 16.
  conv_dim_ = 2 * hk_ * dk_ + hv_ * dv_;

  Json rp = c.contains("rope_parameters") && c["rope_parameters"].is_object() ? c["rope_parameters"]
                                                                              : Json::object();
  // A value in rope_parameters wins over the same key in the text configuration, and the constant
  // is the last resort.
  const double theta = JsonNumber(rp, "rope_theta", JsonNumber(c, "rope_theta", 10000000.0));
  const double partial =
      JsonNumber(rp, "partial_rotary_factor", JsonNumber(c, "partial_rotary_factor", 0.25));
  // Rotation works on pairs of values, so an odd span loses one: a head of 128 at 0.25 gives 32, a
  // head of 30 gives 7 and then 6.
  int64_t span = static_cast<int64_t>(static_cast<double>(head_dim_) * partial);
  span -= span % 2;
  rope_ = MakeRope(span, span / 2, theta, static_cast<double>(span));

  std::vector<bool> linear(static_cast<size_t>(layers_));
  if (c.contains("layer_types") && c["layer_types"].is_array()) {
    const Json& lt = c["layer_types"];
    // The loop below indexes the list by layer number, so a shorter list would be read past its
    // end.
    if (static_cast<int64_t>(lt.size()) != layers_)
      return Fail("layer_types does not list every layer");
    for (int64_t i = 0; i < layers_; ++i) {
      std::string t = lt[i].is_string() ? lt[i].get<std::string>() : "";
      if (t != "linear_attention" && t != "full_attention")
        return Fail(Format("layer type %q is not supported", t));
      linear[i] = t == "linear_attention";
    }
  } else {
    const int64_t interval = JsonInt(c, "full_attention_interval", 4);
    // An interval of 4 makes layers 3, 7, 11 and so on full attention. Zero or less makes every
    // layer linear, and testing that first avoids a remainder by zero.
    for (int64_t i = 0; i < layers_; ++i) linear[i] = interval <= 0 || (i + 1) % interval != 0;
  }

  if (auto r = ends_.Load(s, quant, vocab_, hidden_, tied); !r) return r;

  // Checkpoints in their original layout store norm weights around zero (the
  // norm scales by 1 + weight) and the convolution as [channels][1][kernel];
  // converted snapshots store 1 + weight and [channels][kernel][1].
  bool shifted_norms = true;
  layer_.resize(static_cast<size_t>(layers_));
  for (int64_t i = 0; i < layers_; ++i) {
    Layer& L = layer_[i];
    L.linear = linear[i];
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // Each slot gives the destination, the tensor name after the layer prefix, and the output and
    // input widths.
    std::vector<MatrixSlot> wants = {{&L.gate, "mlp.gate_proj", inter_, hidden_},
                                     {&L.up, "mlp.up_proj", inter_, hidden_},
                                     {&L.down, "mlp.down_proj", hidden_, inter_}};
    if (L.linear) {
      wants.push_back({&L.in_qkv, "linear_attn.in_proj_qkv", conv_dim_, hidden_});
      wants.push_back({&L.in_z, "linear_attn.in_proj_z", hv_ * dv_, hidden_});
      wants.push_back({&L.in_b, "linear_attn.in_proj_b", hv_, hidden_});
      wants.push_back({&L.in_a, "linear_attn.in_proj_a", hv_, hidden_});
      wants.push_back({&L.out, "linear_attn.out_proj", hidden_, hv_ * dv_});
    } else {
      wants.push_back({&L.q, "self_attn.q_proj", heads_ * head_dim_ * 2, hidden_});
      wants.push_back({&L.k, "self_attn.k_proj", kv_heads_ * head_dim_, hidden_});
      wants.push_back({&L.v, "self_attn.v_proj", kv_heads_ * head_dim_, hidden_});
      wants.push_back({&L.o, "self_attn.o_proj", hidden_, heads_ * head_dim_});
    }
    if (auto r = LoadMatrices(s, quant, p, wants); !r) return r;
    std::vector<VectorSlot> vecs = {{&L.in_norm, "input_layernorm.weight", hidden_},
                                    {&L.post_norm, "post_attention_layernorm.weight", hidden_}};
    if (L.linear) {
      // The two layouts differ in where the axis of length 1 stands, which does not change the
      // order of the values. One flat vector therefore serves both, and just the norms need
      // converting.
      vecs.push_back({&L.conv, "linear_attn.conv1d.weight", conv_dim_ * kernel_});
      vecs.push_back({&L.dt_bias, "linear_attn.dt_bias", hv_});
      vecs.push_back({&L.a_log, "linear_attn.A_log", hv_});
      vecs.push_back({&L.gated_norm, "linear_attn.norm.weight", dv_});
      // The last axis tells the layouts apart: [48][1][4] ends in 4 and marks the norms as stored
      // around zero, [48][4][1] ends in 1. One such layer decides for the whole model.
      const TensorView* cw = s.Find(p + "linear_attn.conv1d.weight");
      if (cw != nullptr && cw->shape.size() == 3 && cw->shape.back() != 1) shifted_norms = false;
    } else {
      vecs.push_back({&L.q_norm, "self_attn.q_norm.weight", head_dim_});
      vecs.push_back({&L.k_norm, "self_attn.k_norm.weight", head_dim_});
    }
    if (auto r = LoadVectors(s, p, vecs); !r) return r;
  }
  // This waits until the loop has seen the layers, since one flag covers them and the final norm.
  // A stored 0 becomes a scale of 1; gated_norm keeps its stored values in both layouts.
  if (!shifted_norms) {
    auto shift = [](std::vector<float>& v) {
      for (float& f : v) f += 1.0f;
    };
    shift(ends_.final_norm);
    for (auto& L : layer_) {
      shift(L.in_norm);
      shift(L.post_norm);
      if (!L.linear) shift(L.q_norm), shift(L.k_norm);
    }
  }
  return {};
}

// Sums the weights of the matrices that were loaded, plus what the embedding and head report. The
// norm, convolution and bias vectors are not counted.
uint64_t Qwen35::DecodeWeightBytes() const {
  uint64_t n = ends_.DecodeBytes();
  for (const auto& L : layer_) {
    for (const Matrix* m : {&L.q, &L.k, &L.v, &L.o, &L.in_qkv, &L.in_z, &L.in_b, &L.in_a, &L.out,
                            &L.gate, &L.up, &L.down}) {
      if (m->data != nullptr) n += m->Bytes();
    }
  }
  return n;
}

// Zeros mean that the convolution sees nothing before the first token and that the delta memory
// starts empty. These arrays keep their size however long the sequence grows; max_step matters to
// the caches alone.
std::unique_ptr<ModelState> Qwen35::NewState(int64_t max_step) {
  auto st = std::make_unique<QwenState>();
  st->account = &memory_;
  st->caches.resize(layer_.size());
  st->conv.resize(layer_.size());
  st->recurrent.resize(layer_.size());
  for (size_t i = 0; i < layer_.size(); ++i) {
    if (layer_[i].linear) {
      st->conv[i].assign(static_cast<size_t>((kernel_ - 1) * conv_dim_), 0.0f);
      st->recurrent[i].assign(static_cast<size_t>(hv_ * dv_ * dk_), 0.0f);
      // Four bytes a float: with kernel 4, 48 channels and 4 heads of 8 by 4, that is (144 + 128)
      // * 4 = 1088 bytes for the layer.
      st->bytes += static_cast<int64_t>((st->conv[i].size() + st->recurrent[i].size()) * 4);
    } else {
      st->caches[i] = std::make_unique<KvCache>(kv_heads_, head_dim_, 0, max_step, &memory_);
    }
  }
  // The destructor of the state subtracts the same number, so bytes must not change after this
  // call.
  memory_.Add(st->bytes);
  return st;
}

// The gated delta rule, per value head h (reading key head h / (hv / hk)):
//   S = g * S;  S += k (beta * (v - S k))^T;  y = S q
// with g = exp(-exp(A_log) * softplus(a + dt_bias)) and beta = sigmoid(b),
// after a causal depthwise convolution with SiLU over the q, k, v channels and
// L2-normalised q and k (q also scaled by 1/sqrt(dk)). The output is
// RMS-normalised per head and gated by SiLU(z).
void Qwen35::LinearAttention(const Layer& L, QwenState& st, int64_t li, int64_t T) {
  // The convolution must be complete before the heads start, because they read q, k and v from
  // conv_out_. After that each value head writes its own part of the memory and of att_, so heads
  // can run on different threads.
  Convolve(L, st, li, T);
  pool_.ParallelFor(hv_, 1, [&](int64_t h0, int64_t h1) { DeltaHeads(L, st, li, T, h0, h1); });
}

void Qwen35::Convolve(const Layer& L, QwenState& st, int64_t li, int64_t T) {
  const int64_t C = conv_dim_, K = kernel_;
  std::vector<float>& state = st.conv[li];
  // Causal convolution over [previous K-1 inputs, this run's T inputs].
  for (int64_t t = 0; t < T; ++t) {
    float* out = conv_out_.data() + t * C;
    for (int64_t ch = 0; ch < C; ++ch) {
      float acc = 0;
      for (int64_t j = 0; j < K; ++j) {
        // With K = 4 and t = 1, j = 0 gives src = -2, which is row 3 - 2 = 1 of the state; j = 2
        // gives 0, the first input of this run. The last weight, j = 3, always meets the current
        // token.
        const int64_t src = t + j - (K - 1);  // index into this run; negative reads the state
        float in = src >= 0 ? q_[src * C + ch] : state[(K - 1 + src) * C + ch];
        acc += L.conv[ch * K + j] * in;
      }
      out[ch] = Silu(acc);
    }
  }
  // Keep the last K-1 inputs for the next run.
  if (K > 1) {
    // What is kept is the raw projection from q_, not the convolved output, and it is saved after
    // the loop above has finished with the old state. With K = 4 and T = 1, state rows 1 and 2
    // move up and the new input becomes row 2; with T = 5, inputs 2, 3 and 4 are kept.
    std::vector<float> next(static_cast<size_t>((K - 1) * C));
    for (int64_t r = 0; r < K - 1; ++r) {
      const int64_t src = T - (K - 1) + r;
      const float* from = src >= 0 ? q_.data() + src * C : state.data() + (K - 1 + src) * C;
      std::copy(from, from + C, next.begin() + r * C);
    }
    state = std::move(next);
  }
  const float q_scale = 1.0f / std::sqrt(static_cast<float>(dk_));
  // Normalise q and k in place.
  for (int64_t t = 0; t < T; ++t) {
    float* row = conv_out_.data() + t * C;
    // The first hk_ blocks are queries and the next hk_ are keys. The v channels after them are
    // left as they are.
    for (int64_t h = 0; h < 2 * hk_; ++h) {
      float* x = row + h * dk_;
      double ss = 0;
      for (int64_t i = 0; i < dk_; ++i) ss += static_cast<double>(x[i]) * x[i];
      // The small term under the root keeps an all-zero vector finite: its factor is 1000, and the
      // result is still zero.
      float inv = static_cast<float>(1.0 / std::sqrt(ss + 1e-6));
      if (h < hk_) inv *= q_scale;
      for (int64_t i = 0; i < dk_; ++i) x[i] *= inv;
    }
  }
}

void Qwen35::DeltaHeads(const Layer& L, QwenState& st, int64_t li, int64_t T, int64_t h0,
                        int64_t h1) {
  const int64_t C = conv_dim_, rep = hv_ / hk_;
  std::vector<float>& S = st.recurrent[li];
  // Tokens run in order inside a head, because each one reads the memory the token before it left.
  // Just the heads can be split among threads.
  for (int64_t h = h0; h < h1; ++h) {
    const int64_t kh = h / rep;
    float* s = S.data() + h * dv_ * dk_;
    // The exponential is positive and softplus is not negative, so g never exceeds 1 and old
    // memory can fade but not grow through it.
    const float A = std::exp(L.a_log[h]);
    for (int64_t t = 0; t < T; ++t) {
      const float* row = conv_out_.data() + t * C;
      const float* q = row + kh * dk_;
      const float* k = row + hk_ * dk_ + kh * dk_;
      const float* v = row + 2 * hk_ * dk_ + h * dv_;
      const float g = std::exp(-A * Softplus(a_[t * hv_ + h] + L.dt_bias[h]));
      const float beta = Sigmoid(b_[t * hv_ + h]);
      float* y = att_.data() + t * hv_ * dv_ + h * dv_;
      // Row i of the memory depends on no other row, so decay, read, update and output are done
      // row by row with the result of the matrix formula. With dk = 1, g = 0.5, s = 2, k = q = 1,
      // v = 3 and beta = 0.5, s fades to 1, delta is (3 - 1) * 0.5 = 1, s becomes 2 and y is 2.
      for (int64_t i = 0; i < dv_; ++i) {
        float* si = s + i * dk_;
        float mem = 0;
        for (int64_t j = 0; j < dk_; ++j) {
          si[j] *= g;
          mem += si[j] * k[j];
        }
        const float delta = (v[i] - mem) * beta;
        float acc = 0;
        for (int64_t j = 0; j < dk_; ++j) {
          si[j] += k[j] * delta;
          acc += si[j] * q[j];
        }
        y[i] = acc;
      }
      // The norm comes before the gate, so z can still scale the output. z is the plain projection
      // of the layer input and has not passed through the convolution.
      RmsNorm(y, L.gated_norm.data(), dv_, eps_, y);
      const float* z = z_.data() + t * hv_ * dv_ + h * dv_;
      for (int64_t i = 0; i < dv_; ++i) y[i] *= Silu(z[i]);
    }
  }
}

Result<> Qwen35::Forward(std::span<const Token> tokens, ModelState& state_base, float* logits) {
  auto& st = static_cast<QwenState&>(state_base);
  const int64_t T = static_cast<int64_t>(tokens.size());
  // An empty run succeeds without touching the state or the logits.
  if (T == 0) return {};
  // This check and the embedding come before the layers, so when either fails no layer has yet
  // changed its cache or its memory.
  if (auto r = CheckStep(st.caches, T); !r) return r;
  // The length moves on in Advance, after the last layer, so the layers of one run agree on the
  // position of its first token.
  const int64_t pos0 = st.length();
  const int64_t H = hidden_, D = head_dim_;
  Grow(x_, T * H);
  Grow(xn_, T * H);
  Grow(o_, T * H);
  // Both layer kinds share this buffer, so it takes the wider row. Sizes are settled here, before
  // pointers into the buffers are handed to the projections or stored in the decode chain.
  Grow(q_, T * std::max(heads_ * D * 2, conv_dim_));
  Grow(k_, T * kv_heads_ * D);
  Grow(v_, T * kv_heads_ * D);
  Grow(att_, T * std::max(heads_ * D, hv_ * dv_));
  Grow(g_, T * inter_);
  Grow(u_, T * inter_);
  Grow(z_, T * hv_ * dv_);
  Grow(b_, T * hv_);
  Grow(a_, T * hv_);
  Grow(conv_out_, T * conv_dim_);

  if (auto r = ends_.Embed(tokens, x_.data()); !r) return r;
  // A single token takes the chained path. DecodeLayers repeats the steps of the loop below, so a
  // change to one has to be made in the other as well.
  if (T == 1) {
    DecodeLayers(st, pos0, logits);
    return {};
  }
  bool tabled = false;  // the rotary angles of this run's positions
  for (int64_t li = 0; li < layers_; ++li) {
    const Layer& L = layer_[li];
    RmsNormRows(pool_, x_.data(), L.in_norm.data(), T, H, eps_, xn_.data());
    if (L.linear) {
      Project(pool_,
              {{&L.in_qkv, q_.data()},
               {&L.in_z, z_.data()},
               {&L.in_b, b_.data()},
               {&L.in_a, a_.data()}},
              xn_.data(), T);
      LinearAttention(L, st, li, T);
      Project(pool_, {{&L.out, o_.data()}}, att_.data(), T);
    } else {
      Project(pool_, {{&L.q, q_.data()}, {&L.k, k_.data()}, {&L.v, v_.data()}}, xn_.data(), T);
      // The angles depend on positions and not on the layer, so the first full-attention layer
      // builds the table and later ones reuse it.
      if (!tabled) rope_.Table(pos0, T, rope_table_);
      tabled = true;
      // This must come before Append, because the cache has to receive keys that are already
      // normalised and rotated. It also leaves in o_ the packed queries that Attend reads.
      ForRows(pool_, T, 4, [&](int64_t t0, int64_t t1) { NormAndTurn(L, t0, t1); });
      KvCache& cache = *st.caches[li];
      cache.Append(k_.data(), v_.data(), T);
      Attend(pool_, o_.data(), T, pos0, heads_, 1.0f / std::sqrt(static_cast<float>(D)), cache,
             att_.data());
      // The gates are still intact in q_, since NormAndTurn changes just the query half of each
      // head.
      GateAttention(T);
      Project(pool_, {{&L.o, o_.data()}}, att_.data(), T);
    }
    // Adds the attention output to the running sum in x_ and, through next, leaves the normalised
    // input of the feed-forward part in xn_.
    AddResidual(pool_, x_.data(), o_.data(), T, H, eps_, {.next = L.post_norm.data()}, xn_.data());
    ProjectGated(pool_, L.gate, L.up, xn_.data(), T, Activation::kSilu, g_.data(), u_.data());
    Project(pool_, {{&L.down, o_.data()}}, g_.data(), T);
    AddResidual(pool_, x_.data(), o_.data(), T, H, eps_, {});
  }
  Advance(st, T);
  // A caller that needs just the updated state passes null and skips the head. Otherwise logits
  // are made for the last token alone, whose row starts at (T - 1) * H.
  if (logits == nullptr) return {};
  ends_.Logits(pool_, x_.data() + (T - 1) * H, eps_, xn_.data(), logits);
  return {};
}

// q_proj gives each head its query followed by its output gate.
void Qwen35::NormAndTurn(const Layer& L, int64_t t0, int64_t t1) {
  const int64_t D = head_dim_, kvn = kv_heads_ * D;
  for (int64_t t = t0; t < t1; ++t) {
    const float* turn = rope_table_.data() + t * rope_.span;
    for (int64_t h = 0; h < heads_; ++h) {
      // With 4 heads of 16, token 1 and head 2 start at 128 + 64 = 192 in q_, gates included, and
      // at (4 + 2) * 16 = 96 among the packed queries.
      float* qh = q_.data() + t * heads_ * 2 * D + h * 2 * D;
      RmsNorm(qh, L.q_norm.data(), D, eps_, qh);
      rope_.ApplyRow(qh, turn);
      std::copy(qh, qh + D, o_.data() + (t * heads_ + h) * D);  // packed queries
    }
    for (int64_t h = 0; h < kv_heads_; ++h) {
      float* kh = k_.data() + t * kvn + h * D;
      // Keys get the same treatment as queries, so their products compare like with like; the
      // values in v_ are neither normalised nor rotated.
      RmsNorm(kh, L.k_norm.data(), D, eps_, kh);
      rope_.ApplyRow(kh, turn);
    }
  }
}

void Qwen35::GateAttention(int64_t T) {
  const int64_t D = head_dim_;
  for (int64_t t = 0; t < T; ++t) {
    for (int64_t h = 0; h < heads_; ++h) {
      // The last D skips the query half. A gate value of 0 halves the attention output, and large
      // negative values shut it off.
      const float* gate = q_.data() + t * heads_ * 2 * D + h * 2 * D + D;
      float* a = att_.data() + (t * heads_ + h) * D;
      for (int64_t i = 0; i < D; ++i) a[i] *= Sigmoid(gate[i]);
    }
  }
}

void Qwen35::DecodeLayers(QwenState& st, int64_t pos0, float* logits) {
  // The loop records steps, and Run at the end carries them out. The closures hold references to
  // layers, caches and the state, which outlive that call, while li is captured by value because
  // the loop changes it.
  DecodeChain& c = chain_;
  c.Clear();
  bool tabled = false;
  for (int64_t li = 0; li < layers_; ++li) {
    const Layer& L = layer_[li];
    c.One([this, &L] { RmsNorm(x_.data(), L.in_norm.data(), hidden_, eps_, xn_.data()); });
    if (L.linear) {
      c.Project(pool_,
                {{&L.in_qkv, q_.data()},
                 {&L.in_z, z_.data()},
                 {&L.in_b, b_.data()},
                 {&L.in_a, a_.data()}},
                xn_.data());
      c.One([this, &L, &st, li] { Convolve(L, st, li, 1); });
      c.For(hv_, 1,
            [this, &L, &st, li](int64_t h0, int64_t h1) { DeltaHeads(L, st, li, 1, h0, h1); });
      c.Project(pool_, {{&L.out, o_.data()}}, att_.data());
    } else {
      c.Project(pool_, {{&L.q, q_.data()}, {&L.k, k_.data()}, {&L.v, v_.data()}}, xn_.data());
      // The table is filled while the chain is being built, which works because it needs nothing
      // but the position.
      if (!tabled) rope_.Table(pos0, 1, rope_table_);
      tabled = true;
      KvCache& cache = *st.caches[li];
      // Norm, rotation and append share one step, so the cache cannot receive the keys before they
      // are ready.
      c.One([this, &L, &cache] {
        NormAndTurn(L, 0, 1);
        cache.Append(k_.data(), v_.data(), 1);
      });
      c.Attend(pool_, o_.data(), pos0, heads_, 1.0f / std::sqrt(static_cast<float>(head_dim_)),
               cache, att_.data());
      c.One([this] { GateAttention(1); });
      c.Project(pool_, {{&L.o, o_.data()}}, att_.data());
    }
    c.One([this, &L] {
      AddResidual(x_.data(), o_.data(), 1, hidden_, eps_, {.next = L.post_norm.data()}, xn_.data());
    });
    c.Gated(pool_, L.gate, &L.up, xn_.data(), Activation::kSilu, g_.data(), u_.data(), nullptr);
    c.Project(pool_, {{&L.down, o_.data()}}, g_.data());
    c.One([this] { AddResidual(x_.data(), o_.data(), 1, hidden_, eps_, {}); });
  }
  // The head joins the same chain, so one Run covers the layers and the logits.
  if (logits != nullptr) ends_.AddLogits(c, pool_, x_.data(), eps_, xn_.data(), logits);
  c.Run(pool_);
  // The length changes after Run, once the recorded steps have finished with the state.
  Advance(st, 1);
}

Result<std::unique_ptr<Model>> LoadQwen35(const ModelLoad& load) { return LoadModel<Qwen35>(load); }

}  // namespace pellinor::pnllm::engine
