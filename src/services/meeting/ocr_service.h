// OcrService: reads the text, codes and links on the vault's captured pictures
// through pn-vision and keeps each result in the OCR sidecar beside the picture
// (reel/ owns the format), so a picture is analysed once. It runs one
// recognition at a time for the whole program, records failures and stars,
// repairs links that wrap over two lines, and copies sidecars with copied
// frames. What follows a recognition (the reel, the slide index) is the
// capture pipeline's. Depends on base, reel, links, vision and VaultAccess.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "reel/reel.h"
#include "services/vault/vault_core.h"
#include "vision/vision.h"

namespace pellinor::services {

// What the service asks of pn-vision; a fake stands in for it in tests.
class VisionApi {
 public:
  virtual ~VisionApi() = default;
  virtual Result<vision::Analysis> Analyze(const Context& ctx, const std::string& abs_path) = 0;
  virtual Result<std::vector<vision::Detection>> Detect(const Context& ctx,
                                                        const std::string& text) = 0;
};
// The located helper program.
std::shared_ptr<VisionApi> VisionClient(vision::Helper helper);

// The answer of Recognize; cached when it came from an existing sidecar.
struct RecognizedText {
  std::string text;
  std::vector<reel::Detection> detected;
  double mean_confidence = 0;
  bool cached = false;
};
void to_json(Json& j, const RecognizedText& r);

// One line of an error for a failure record: white space collapsed, the home
// folder as "~", cut after 200 bytes with "…".
std::string ShortError(const Error& e);

class OcrService {
 public:
  struct Deps {
    std::shared_ptr<VaultAccess> vault;  // null: NoVaultOpen()
    std::shared_ptr<VisionApi> helper;   // null: sidecars can only be read
    std::string helper_path;
    std::shared_ptr<const Clock> clock;  // null: the real clock
    std::chrono::nanoseconds analyze_limit = std::chrono::seconds(30);
  };

  explicit OcrService(Deps deps);
  OcrService(const OcrService&) = delete;
  OcrService& operator=(const OcrService&) = delete;

  // --- Bound ---
  // The picture's text from its sidecar, else from a new analysis that is then
  // stored. Failures of the analysis are returned unchanged (the caller
  // records them).
  Result<RecognizedText> Recognize(std::string path);
  std::string VisionHelperPath();

  // --- For other services ---
  // The picture's sidecar; nullopt when it has none. Takes no lock.
  Result<std::optional<reel::Sidecar>> ReadSidecar(std::string_view path);
  // Whether a vision helper reads pictures; without one Recognize fails.
  bool HasHelper() const { return helper_ != nullptr; }
  // The source's sidecar as the target's, unless the target has one already.
  Result<> CopySidecar(std::string_view source, std::string_view target);
  void RecordAnalysisFailure(std::string_view path, const Error& failure);
  // Whether the sidecar changed.
  Result<bool> WriteKeep(std::string_view path, bool keep);
  // Joins links broken over two lines in an older full analysis, once;
  // whether its detections changed.
  Result<bool> RepairLinks(std::string_view path);

  // Holds the sidecar of an absolute picture path for a read-modify-write
  // until the returned lock goes. Taken after the recognition lock, never
  // before it.
  std::unique_lock<std::mutex> LockSidecar(const std::filesystem::path& abs_picture);

 private:
  Result<std::vector<reel::Detection>> RepairDetections(
      const Context& ctx, const std::vector<reel::Line>& lines,
      const std::vector<reel::Detection>& detections);
  Result<std::filesystem::path> Resolve(std::string_view path);

  const std::shared_ptr<VaultAccess> vault_;
  const std::shared_ptr<VisionApi> helper_;
  const std::string helper_path_;
  const std::shared_ptr<const Clock> clock_;
  const std::chrono::nanoseconds analyze_limit_;

  // Lock order: recognize_mu_, then one sidecar's lock, then locks_mu_ only to
  // find that lock. Reading a sidecar takes none of them.
  std::mutex recognize_mu_;  // held for the whole of one recognition
  std::mutex locks_mu_;      // guards sidecar_locks_
  // Created on first use, never removed, so a held lock's address stays valid.
  std::map<std::string, std::unique_ptr<std::mutex>> sidecar_locks_;
};

}  // namespace pellinor::services
