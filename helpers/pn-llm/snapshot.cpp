#include "pn-llm/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace pellinor::pnllm {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxHeaderBytes = 99'999'999;

bool NonEmpty(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool ReadExactly(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= size_t(got);
  }
  return true;
}

std::vector<std::string> ShardNames(const fs::path& snapshot) {
  const std::vector<std::string> single = {"model.safetensors"};
  auto text = ReadFile(snapshot / "model.safetensors.index.json");
  if (!text) return single;
  auto index = ParseJson(*text);
  if (!index || !index->is_object()) return single;
  auto map = index->find("weight_map");
  if (map == index->end() || !map->is_object()) return single;
  std::set<std::string> names;
  for (const auto& [tensor, file] : map->items()) {
    if (!file.is_string()) return single;
    names.insert(file.get<std::string>());
  }
  return {names.begin(), names.end()};
}

}  // namespace

fs::path RepoFolder(const fs::path& models_dir, std::string_view id) {
  return models_dir / ("models--" + ReplaceAll(id, "/", "--"));
}

fs::path SnapshotFolder(const fs::path& models_dir, const Candidate& c) {
  return RepoFolder(models_dir, c.id) / "snapshots" / std::string(c.revision);
}

bool SafetensorsIsWhole(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return false;
  int fd = file.get();

  unsigned char len_bytes[8];
  if (!ReadExactly(fd, reinterpret_cast<char*>(len_bytes), 8)) return false;
  uint64_t n = 0;
  for (int i = 7; i >= 0; i--) n = (n << 8) | len_bytes[i];
  if (n < 1 || n > kMaxHeaderBytes) return false;
  std::string header(n, '\0');
  if (!ReadExactly(fd, header.data(), n)) return false;
  auto json = ParseJson(header);
  if (!json || !json->is_object()) return false;
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return false;

  uint64_t largest = 0;
  for (const auto& [name, tensor] : json->items()) {
    if (name == "__metadata__") continue;
    if (!tensor.is_object()) return false;
    auto offsets = tensor.find("data_offsets");
    if (offsets == tensor.end() || !offsets->is_array() || offsets->size() != 2) return false;
    if (!(*offsets)[0].is_number() || !(*offsets)[1].is_number()) return false;
    const Json& end = (*offsets)[1];
    // An end that is negative or fractional cannot describe a real file.
    if (!end.is_number_unsigned()) return false;
    largest = std::max(largest, end.get<uint64_t>());
  }
  if (largest > UINT64_MAX - 8 - n) return false;
  return uint64_t(size) == 8 + n + largest;
}

bool SnapshotIsComplete(const fs::path& models_dir, const Candidate& c) {
  fs::path snapshot = SnapshotFolder(models_dir, c);
  for (const char* required : {"config.json", "tokenizer.json", "tokenizer_config.json"}) {
    if (!NonEmpty(snapshot / required)) return false;
  }
  std::vector<std::string> shards = ShardNames(snapshot);
  if (shards.empty()) return false;
  for (const std::string& shard : shards) {
    if (!SafetensorsIsWhole(snapshot / shard)) return false;
  }
  return true;
}

uint64_t InstalledWeightBytes(const fs::path& models_dir, const Candidate& c) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(SnapshotFolder(models_dir, c), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->path().filename().string().ends_with(".safetensors")) continue;
    struct stat st;
    if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += uint64_t(st.st_size);
  }
  return total;
}

uint64_t TreeBytes(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      total += uint64_t(st.st_size);
  }
  return total;
}

}  // namespace pellinor::pnllm
