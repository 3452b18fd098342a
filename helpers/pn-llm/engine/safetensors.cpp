/*
 * Gives access to the tensors of a model snapshot by mapping its safetensors files instead of
 * copying them. Opening a snapshot works out the shard names from the index, maps each shard,
 * parses its header into views and keeps the views under canonical names, which lookups then use.
 * A view points into the mapping, so it must not outlive the store that owns the mapped files.
 * Tensors whose names mark them as vision, audio or mtp parts are left out.
 */
#include "engine/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"

namespace pellinor::pnllm::engine {

namespace {

// An unknown type is no error here. It becomes kOther, whose size of 0 switches off the size check
// in ParseSafetensorsHeader.
DType ParseDType(std::string_view s) {
  if (s == "F32") return DType::kF32;
  if (s == "F16") return DType::kF16;
  if (s == "BF16") return DType::kBF16;
  if (s == "U32") return DType::kU32;
  if (s == "I32") return DType::kI32;
  if (s == "U8") return DType::kU8;
  if (s == "I8") return DType::kI8;
  return DType::kOther;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string_view DTypeName(DType t) {
  switch (t) {
    case DType::kF32:
      return "F32";
    case DType::kF16:
      return "F16";
    case DType::kBF16:
      return "BF16";
    case DType::kU32:
      return "U32";
    case DType::kI32:
      return "I32";
    case DType::kU8:
      return "U8";
    case DType::kI8:
      return "I8";
    case DType::kOther:
      break;
  }
  return "other";
}

size_t DTypeSize(DType t) {
  switch (t) {
    case DType::kF32:
    case DType::kU32:
    case DType::kI32:
      return 4;
    case DType::kF16:
    case DType::kBF16:
      return 2;
    case DType::kU8:
    case DType::kI8:
      return 1;
    case DType::kOther:
      break;
  }
  return 0;
}

int64_t TensorView::Elements() const {
  // Starting from 1 makes an empty shape, a scalar, count as one element; [2, 3, 4] gives 24.
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

Result<std::unique_ptr<MappedFile>> MappedFile::Open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path.string(), errno));
  std::unique_ptr<MappedFile> f(new MappedFile());
  f->size_ = static_cast<uint64_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file keeps a null pointer, which the destructor
  // tests for before unmapping.
  if (f->size_ > 0) {
    // The mapping stays valid once the descriptor is closed.
    void* p = ::mmap(nullptr, f->size_, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return Fail(ErrnoError("mmap", path.string(), errno));
    f->data_ = static_cast<const uint8_t*>(p);
  }
  return f;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

Result<std::vector<TensorView>> ParseSafetensorsHeader(std::string_view header, const uint8_t* base,
                                                       uint64_t file_size) {
  if (auto deep = CheckJsonDepth(header); !deep) return Wrap(deep.error(), "reading safetensors header");
  // With exceptions off, a parse failure yields a discarded value. That is not an object either,
  // so the next check covers both cases.
  nlohmann::json j = nlohmann::json::parse(header, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Fail("safetensors header is not a JSON object");
  // Offsets count from the end of the header, after its 8-byte length: a header of 100 bytes puts
  // offset 0 at byte 108. The caller must make sure the file is at least this long, or the
  // subtraction from file_size below would wrap; AddShard does so.
  const uint64_t data_start = 8 + header.size();
  std::vector<TensorView> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // This key holds free-form notes and not a tensor, so it has no type, shape or offsets to
    // check.
    if (it.key() == "__metadata__") continue;
    const auto& v = it.value();
    if (!v.is_object() || !v.contains("dtype") || !v.contains("shape") ||
        !v.contains("data_offsets")) {
      return Fail(Format("tensor %q has an incomplete header entry", it.key()));
    }
    const auto& offs = v["data_offsets"];
    // Asking for unsigned numbers turns away negative and fractional offsets before they are
    // converted.
    if (!v["dtype"].is_string() || !v["shape"].is_array() || !offs.is_array() || offs.size() != 2 ||
        !offs[0].is_number_unsigned() || !offs[1].is_number_unsigned()) {
      return Fail(Format("tensor %q has a malformed header entry", it.key()));
    }
    TensorView t;
    t.name = it.key();
    t.dtype = ParseDType(v["dtype"].get<std::string>());
    for (const auto& d : v["shape"]) {
      if (!d.is_number_unsigned()) return Fail(Format("tensor %q has a bad shape", it.key()));
      t.shape.push_back(d.get<int64_t>());
    }
    uint64_t begin = offs[0].get<uint64_t>(), end = offs[1].get<uint64_t>();
    // The order of the two ends is tested first, so the length computed below cannot wrap around.
    if (end < begin || end > file_size - data_start) {
      return Fail(Format("tensor %q lies outside its file", it.key()));
    }
    t.nbytes = end - begin;
    size_t es = DTypeSize(t.dtype);
    // An F16 tensor of shape [2, 3] must span exactly 6 * 2 = 12 bytes.
    if (es != 0 && static_cast<uint64_t>(t.Elements()) * es != t.nbytes) {
      return Fail(Format("tensor %q: %d bytes do not hold its shape", it.key(),
                         static_cast<int64_t>(t.nbytes)));
    }
    t.data = base + data_start + begin;
    out.push_back(std::move(t));
  }
  return out;
}

// Brings the prefixes of different exports to one form: model.language_model.layers.0 and
// language_model.model.layers.0 both become model.layers.0, and language_model.lm_head becomes
// lm_head. Both longer prefixes have 21 characters.
std::string CanonicalName(std::string_view s) {
  if (StartsWith(s, "model.language_model.")) return "model." + std::string(s.substr(21));
  if (StartsWith(s, "language_model.model.")) return "model." + std::string(s.substr(21));
  if (StartsWith(s, "language_model.")) return std::string(s.substr(15));
  return std::string(s);
}

bool IsOtherModality(std::string_view s) {
  static constexpr std::string_view kMarks[] = {
      "vision_tower", "audio_tower", "embed_vision", "embed_audio", "multi_modal_projector",
      "model.visual", "visual.",     "vision_model", "audio_model", "vision_embedder"};
  // These marks count anywhere in the name, while mtp must be a whole dotted part, so that it does
  // not match inside a longer word.
  for (auto m : kMarks) {
    if (s.find(m) != std::string_view::npos) return true;
  }
  return StartsWith(s, "mtp.") || s.find(".mtp.") != std::string_view::npos;
}

Result<> TensorStore::AddShard(const std::filesystem::path& path) {
  auto file = MappedFile::Open(path);
  if (!file) return Fail(file.error());
  const MappedFile& f = **file;
  if (f.size() < 8) return Fail(Format("%s is too short to be a safetensors file", path.string()));
  uint64_t n = 0;
  std::memcpy(&n, f.data(), 8);  // little-endian on every target we build for
  // Comparing with size - 8 avoids the overflow that n + 8 could have for a huge n. It also meets
  // the length condition of ParseSafetensorsHeader.
  if (n == 0 || n > f.size() - 8) {
    return Fail(Format("%s has a bad safetensors header length", path.string()));
  }
  auto views = ParseSafetensorsHeader(
      std::string_view(reinterpret_cast<const char*>(f.data()) + 8, n), f.data(), f.size());
  if (!views) return Wrap(views.error(), "reading " + path.filename().string());
  for (auto& v : *views) {
    if (IsOtherModality(v.name)) continue;
    // The key is built before the view is moved from. When two shards hold the same canonical
    // name, the one added later wins.
    std::string key = CanonicalName(v.name);
    tensors_[key] = std::move(v);
  }
  // The store takes over the mapping here, which keeps the data pointers of the views valid.
  files_.push_back(std::move(*file));
  return {};
}

Result<TensorStore> TensorStore::OpenFiles(const std::vector<std::filesystem::path>& files) {
  TensorStore store;
  for (const auto& p : files) {
    if (auto r = store.AddShard(p); !r) return Fail(r.error());
  }
  return store;
}

Result<TensorStore> TensorStore::OpenSnapshot(const std::filesystem::path& snapshot) {
  // The index names a shard for each tensor, so names repeat; the set keeps one of each and fixes
  // the order in which the files are opened.
  std::set<std::string> shards;
  if (auto idx = ReadFile(snapshot / "model.safetensors.index.json")) {
    if (auto deep = CheckJsonDepth(*idx); !deep)
      return Wrap(deep.error(), "reading model.safetensors.index.json");
    nlohmann::json j = nlohmann::json::parse(*idx, nullptr, false);
    if (j.is_object() && j.contains("weight_map") && j["weight_map"].is_object()) {
      for (const auto& [k, v] : j["weight_map"].items()) {
        // One entry that is not a string discards the names gathered so far, and the single-file
        // name below is used instead.
        if (!v.is_string()) {
          shards.clear();
          break;
        }
        std::string name = v.get<std::string>();
        // A shard name is a plain file name inside the snapshot.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
          return Fail(Format("index names a shard outside the snapshot: %q", name));
        }
        shards.insert(name);
      }
    }
  }
  // Reached with no names when the index is missing, unreadable as JSON, or empty. If the single
  // file is missing too, opening it reports the error.
  if (shards.empty()) shards.insert("model.safetensors");
  std::vector<std::filesystem::path> files;
  for (const auto& s : shards) files.push_back(snapshot / s);
  return OpenFiles(files);
}

const TensorView* TensorStore::Find(std::string_view name) const {
  // The name is converted as it was on insertion, so a caller may use any of the known prefixes.
  // The result belongs to the store and is null for a missing tensor.
  auto it = tensors_.find(CanonicalName(name));
  return it == tensors_.end() ? nullptr : &it->second;
}

// Counts whole files, so headers and the tensors left out by AddShard are included.
uint64_t TensorStore::MappedBytes() const {
  uint64_t n = 0;
  for (const auto& f : files_) n += f->size();
  return n;
}

}  // namespace pellinor::pnllm::engine
