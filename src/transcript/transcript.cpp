#include "transcript/transcript.h"

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/localtime.h"
#include "base/text.h"
#include "vault/paths.h"

namespace pellinor::transcript {
namespace {

// Decoding that refuses a known key of the wrong type, as a typed decoder
// would; null leaves the field as it is; unknown keys are ignored.
class Fields {
 public:
  explicit Fields(const Json& obj) : obj_(obj) {}
  const Error* error() const { return err_ ? &*err_ : nullptr; }

  void Str(const char* key, std::string& out) {
    if (const Json* v = Get(key, "string", [](const Json& j) { return j.is_string(); }))
      out = v->get<std::string>();
  }
  void Num(const char* key, double& out) {
    if (const Json* v = Get(key, "number", [](const Json& j) { return j.is_number(); }))
      out = v->get<double>();
  }
  void Int(const char* key, int64_t& out) {
    if (const Json* v = Get(key, "integer", [](const Json& j) { return j.is_number_integer(); }))
      out = v->get<int64_t>();
  }
  void Bool(const char* key, bool& out) {
    if (const Json* v = Get(key, "boolean", [](const Json& j) { return j.is_boolean(); }))
      out = v->get<bool>();
  }
  const Json* Array(const char* key) {
    return Get(key, "array", [](const Json& j) { return j.is_array(); });
  }
  void Fail(std::string message) {
    if (!err_) err_ = Error(std::move(message));
  }

 private:
  template <class Pred>
  const Json* Get(const char* key, const char* type, Pred ok) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    if (!ok(*it)) {
      Fail(Format(
          "%q is not %s %s", key,
          std::string_view(type) == "integer" || std::string_view(type) == "array" ? "an" : "a",
          type));
      return nullptr;
    }
    return &*it;
  }
  const Json& obj_;
  std::optional<Error> err_;
};

}  // namespace

std::string FolderOf(std::string_view note_path) {
  return vault::SidecarPath(note_path) + "/" + std::string(kFolder);
}

bool IsTranscriptPath(std::string_view path) {
  return path.ends_with(".json") && path.find(".assets/transcript/") != std::string_view::npos;
}

std::string Transcript::PlainText(std::string_view speaker, double from, double to) const {
  if (turns.empty()) return text;
  std::string out;
  std::string current;
  for (const auto& t : turns) {
    if (!speaker.empty() && t.speaker != speaker) continue;
    if (from > 0 && t.end < from) continue;
    if (to > 0 && t.start > to) continue;
    if (t.speaker.empty() || t.speaker == current) {
      if (!out.empty()) out += ' ';
    } else {
      if (!out.empty()) out += "\n\n";
      out += t.speaker;
      out += ": ";
      current = t.speaker;
    }
    out += t.text;
  }
  return out;
}

Result<Transcript> ParseTranscript(std::string_view name, std::string_view data) {
  auto unreadable = [&](const Error& e) {
    return pellinor::Fail(ErrorfW(e, "unreadable transcript %s: %w", name, e));
  };
  auto j = ParseJson(data);
  if (!j) return unreadable(j.error());
  if (!j->is_object()) return unreadable(Error("the file does not hold a JSON object"));
  Transcript t;
  Fields f(*j);
  f.Int("schema", t.schema);
  f.Str("source", t.source);
  f.Str("label", t.label);
  f.Str("recordedAt", t.recorded_at);
  f.Num("durationSeconds", t.duration_seconds);
  f.Str("engine", t.engine);
  f.Str("model", t.model);
  f.Num("confidence", t.confidence);
  f.Int("speakers", t.speakers);
  f.Bool("speakerLabelsApproximate", t.speaker_labels_approximate);
  f.Str("attribution", t.attribution);
  f.Str("caveat", t.caveat);
  f.Str("text", t.text);
  f.Bool("empty", t.empty);
  if (const Json* turns = f.Array("turns")) {
    for (const auto& item : *turns) {
      Turn turn;
      if (item.is_null()) {
        t.turns.push_back(turn);
        continue;
      }
      if (!item.is_object()) {
        f.Fail("a turn is not an object");
        break;
      }
      Fields tf(item);
      tf.Num("start", turn.start);
      tf.Num("end", turn.end);
      tf.Str("speaker", turn.speaker);
      tf.Str("text", turn.text);
      if (tf.error()) {
        f.Fail("turn: " + tf.error()->text());
        break;
      }
      t.turns.push_back(std::move(turn));
    }
  }
  if (f.error()) return unreadable(*f.error());
  return t;
}

Result<Transcript> ReadTranscriptFile(const std::filesystem::path& file) {
  std::string name = file.filename().native();
  auto data = ReadFile(file);
  if (!data) return pellinor::Fail(ErrorfW(data.error(), "transcript not found: %s", name));
  return ParseTranscript(name, *data);
}

Result<Transcript> ReadStoredTranscript(const std::filesystem::path& file) {
  auto t = ReadTranscriptFile(file);
  if (!t) return t;
  if (t->schema > kSchema)
    return pellinor::Fail(Format("transcript %s is schema %d; this build reads %d",
                                 file.filename().native(), t->schema, kSchema));
  t->label = LabelOf(t->source);
  return t;
}

std::string LabelOf(std::string_view source) {
  if (source == "system") return "Shared window";
  if (source == "microphone") return "Microphone";
  return std::string(source);
}

namespace {

constexpr std::string_view kLicence = "https://creativecommons.org/licenses/by/4.0/";

std::string CaveatOf(const Build& in) {
  std::string c = in.engine == Engine::kStandIn
                      ? "Made on this computer by the stand-in for the speech helper, which "
                        "invents words from the recording's length and recognises no speech."
                      : "Transcribed automatically on this computer by a speech model. It will "
                        "contain mistakes.";
  c += in.speakers > 0 ? " The speaker labels are a guess and are frequently wrong. Check anything "
                         "you intend to quote."
                       : " It is not a record of who said what. Check anything you intend to "
                         "quote.";
  if (in.windowed)
    c += " This recording was transcribed in 30-minute parts, and speaker labels restart in each "
         "part: S1·1 and S1·2 may or may not be the same person.";
  if (!in.paused_sentence.empty()) c += " " + in.paused_sentence;
  return c;
}

std::string AttributionOf(const Build& in) {
  if (in.engine == Engine::kStandIn)
    return "No speech model was run: the words come from the pn-audio stand-in of this build.";
  std::string a = Format(
      "Speech recognition: Parakeet TDT 0.6B v3 by NVIDIA, licensed CC-BY-4.0 (%s), run on this "
      "computer via FluidAudio (Apache-2.0).",
      kLicence);
  if (in.speakers > 0)
    a += Format(
        " Speaker labels: pyannote speaker-diarization-community-1, converted to Core ML by "
        "FluidInference, licensed CC-BY-4.0 (%s).",
        kLicence);
  return a;
}

}  // namespace

Transcript BuildTranscript(const Build& in) {
  Transcript t;
  t.schema = kSchema;
  t.source = in.source;
  t.label = LabelOf(in.source);
  t.recorded_at = FormatRFC3339Local(in.recorded_at);
  t.duration_seconds = in.duration;
  t.engine = "pn-audio";
  t.model = in.engine == Engine::kStandIn ? "stand-in" : "parakeet-tdt-0.6b-v3";
  t.confidence = in.confidence;
  t.speakers = in.speakers;
  t.speaker_labels_approximate = in.speakers > 0;
  t.attribution = AttributionOf(in);
  t.caveat = CaveatOf(in);
  for (const auto& turn : in.turns) {
    std::string text(TrimSpace(turn.text));
    if (text.empty()) continue;
    t.turns.push_back({turn.start, turn.end, turn.speaker, std::move(text)});
  }
  if (t.turns.empty()) t.text = std::string(TrimSpace(in.text));
  t.empty = t.turns.empty() && t.text.empty();
  return t;
}

std::string EncodeTranscript(const Transcript& t) {
  Json j = Json::object();
  j["schema"] = t.schema;
  j["source"] = t.source;
  j["label"] = t.label;
  j["recordedAt"] = t.recorded_at;
  j["durationSeconds"] = t.duration_seconds;
  j["engine"] = t.engine;
  j["model"] = t.model;
  if (t.confidence != 0) j["confidence"] = t.confidence;
  if (t.speakers != 0) j["speakers"] = t.speakers;
  if (t.speaker_labels_approximate) j["speakerLabelsApproximate"] = true;
  j["attribution"] = t.attribution;
  j["caveat"] = t.caveat;
  if (!t.turns.empty()) {
    Json turns = Json::array();
    for (const auto& turn : t.turns) {
      Json o{{"start", turn.start}, {"end", turn.end}};
      if (!turn.speaker.empty()) o["speaker"] = turn.speaker;
      o["text"] = turn.text;
      turns.push_back(std::move(o));
    }
    j["turns"] = std::move(turns);
  } else if (!t.text.empty()) {
    j["text"] = t.text;
  }
  if (t.empty) j["empty"] = true;
  return DumpJson(j, 2) + "\n";
}

std::string TranscriptFileName(std::string_view stamp, std::string_view source, int n) {
  if (n <= 1) return Format("%s-%s.json", stamp, source);
  return Format("%s-%d-%s.json", stamp, n, source);
}

}  // namespace pellinor::transcript
