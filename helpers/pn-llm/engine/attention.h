// Key-value cache of one attention layer and scaled dot-product attention over
// it. Keys and values are stored as float16; a sliding-window layer keeps only
// the positions its window (plus one prefill step) can still see.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/memory.h"
#include "engine/thread_pool.h"

namespace pellinor::pnllm::engine {

class KvCache {
 public:
  // window 0: every position stays. max_step: most positions appended at once.
  KvCache(int64_t kv_heads, int64_t head_dim, int64_t window, int64_t max_step,
          MemoryAccount* account);
  ~KvCache();
  KvCache(const KvCache&) = delete;
  KvCache& operator=(const KvCache&) = delete;

  // Appends T positions; k and v are [T][kv_heads * head_dim].
  void Append(const float* k, const float* v, int64_t T);
  int64_t length() const { return length_; }
  int64_t kv_heads() const { return kv_heads_; }
  int64_t head_dim() const { return head_dim_; }
  int64_t window() const { return window_; }
  int64_t max_step() const { return max_step_; }
  // The stored row of a position: kv_heads * head_dim values.
  const uint16_t* Key(int64_t pos) const { return Slot(keys_, pos); }
  const uint16_t* Value(int64_t pos) const { return Slot(values_, pos); }
  uint64_t Bytes() const { return bytes_; }

 private:
  static constexpr int64_t kBlock = 256;
  const uint16_t* Slot(const std::vector<std::unique_ptr<uint16_t[]>>& blocks, int64_t pos) const {
    int64_t slot = capacity_ > 0 ? pos % capacity_ : pos;
    return blocks[slot / kBlock].get() + (slot % kBlock) * row_;
  }
  uint16_t* MutableSlot(std::vector<std::unique_ptr<uint16_t[]>>& blocks, int64_t pos);

  int64_t kv_heads_, head_dim_, window_, max_step_, row_;
  int64_t capacity_ = 0;  // ring size in positions; 0 for a growing cache
  int64_t length_ = 0;
  uint64_t bytes_ = 0;
  std::vector<std::unique_ptr<uint16_t[]>> keys_, values_;
  MemoryAccount* account_;
};

// Fails when T positions at once are more than some cache (null ones aside)
// was made for.
Result<> CheckStep(std::span<const std::unique_ptr<KvCache>> caches, int64_t T);

// out[t][h] = softmax(scale * q[t][h] . K) V over the positions query t sees:
// every earlier position and its own (pos0 + t), limited to the cache's window.
// Query head h reads key-value head h / (heads / kv_heads).
void Attend(ThreadPool& pool, const float* q, int64_t T, int64_t pos0, int64_t heads, float scale,
            const KvCache& cache, float* out);

// A softmax over part of a row's keys: its largest score and the sum of
// exponentials below it.
struct AttendPartial {
  float max;
  float sum;
};

// Attend for a decoded token in a chain of steps: the key ranges of every
// key-value head as a loop, then their merge on one thread. The cache need
// not hold the token's own key until the steps run; the plan must outlive
// them.
class AttendPlan {
 public:
  void Set(ThreadPool& pool, const float* q, int64_t T, int64_t pos0, int64_t heads, float scale,
           const KvCache& cache, float* out);
  int64_t Units() const { return units_ * splits_; }
  void Unit(int64_t u);
  void Merge();
  void AddTo(Steps& steps);

 private:
  const float* q_ = nullptr;
  const KvCache* cache_ = nullptr;
  float* out_ = nullptr;
  float scale_ = 1;
  int64_t pos0_ = 0, heads_ = 0, kvh_count_ = 0, d_ = 0, group_ = 0, units_ = 0, splits_ = 1;
  std::vector<float> acc_;
  std::vector<AttendPartial> parts_;
};

}  // namespace pellinor::pnllm::engine
