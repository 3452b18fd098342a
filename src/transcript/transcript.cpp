/*
 * Decodes transcript files into Transcript records, renders them as prose, and builds, encodes and
 * names new ones. Reading tries Direct first, a streaming pass that fills the record as tokens
 * arrive. What it gives up on, apart from too many turns, is decoded again from the start through
 * a JSON tree and Fields, so both paths must agree on whatever Direct accepts. Bytes are bounded
 * on reading, JSON values before a tree is built, and turns on both paths. Writing goes from Build
 * through BuildTranscript to EncodeTranscript, which leaves out optional fields that a reader gets
 * back as defaults.
 */
#include "transcript/transcript.h"

#include <optional>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_sax.h"
#include "base/localtime.h"
#include "base/text.h"
#include "vault/paths.h"

namespace pellinor::transcript {
namespace {

// Decoding that refuses a known key of the wrong type, as a typed decoder
// would; null leaves the field as it is; unknown keys are ignored.
class Fields {
 public:
  // Keeps a reference, so the JSON object must outlive this reader.
  explicit Fields(const Json& obj) : obj_(obj) {}
  // Points into this object, or is null while no check has failed.
  const Error* error() const { return err_ ? &*err_ : nullptr; }

  void Str(const char* key, std::string& out) {
    if (const Json* v = Get(key, "string", [](const Json& j) { return j.is_string(); }))
      out = v->get<std::string>();
  }
  void Num(const char* key, double& out) {
    // Integers pass as well as floats, so a duration written as 7 reads as 7.0.
    if (const Json* v = Get(key, "number", [](const Json& j) { return j.is_number(); }))
      out = v->get<double>();
  }
  void Int(const char* key, int64_t& out) {
    // A number with a fraction is refused even if the field could be rounded: 1.5 for "schema" is
    // an error.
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
    // Only the first error is kept. Callers may go on reading fields and check once at the end,
    // and the message names the earliest bad field in reading order.
    if (!err_) err_ = Error(std::move(message));
  }

 private:
  template <class Pred>
  const Json* Get(const char* key, const char* type, Pred ok) {
    // An absent key and a null both give nullptr without an error, while a wrong type gives
    // nullptr and records one. Callers tell the two apart through error().
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    if (!ok(*it)) {
      // The article follows the type name, as in: "schema" is not an integer, "source" is not a
      // string.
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

// Decodes a well-formed file straight into the record, without building the
// whole document first (a long meeting's file holds thousands of turns). It
// gives up on anything out of the ordinary (a null, a key met twice, a value
// of the wrong type, deep nesting, broken JSON) and leaves that file to the
// general decoder, which words the error.
class Direct {
 public:
  explicit Direct(Transcript& t) : t_(t) {}
  // The file holds more turns than kMaxTurns (it gave up there).
  bool too_many() const { return too_many_; }

  bool null() {
    // A null turn is an empty one, as the general decoder takes it.
    if (depth_ == 2 && in_turns_ && skip_ == 0) return AddTurn();
    // A null under a known key gives false here, which stops the parse and sends the file to the
    // general decoder.
    return Skipping();
  }
  bool boolean(bool v) {
    if (Skipping()) return true;
    // No known key of a turn holds a boolean, so one that is not being skipped is valid only in
    // the top object.
    if (depth_ != 1) return false;
    if (key_ == kSpeakerLabelsApproximate)
      t_.speaker_labels_approximate = v;
    else if (key_ == kEmpty)
      t_.empty = v;
    else
      return key_ == kOther;
    return true;
  }
  bool number_integer(Json::number_integer_t v) { return Integer(v, static_cast<double>(v)); }
  bool number_unsigned(Json::number_unsigned_t v) {
    // Both forms are passed on because the cast can change the value: 18446744073709551615 becomes
    // -1 as int64_t, but "durationSeconds" takes the double and keeps its size.
    return Integer(static_cast<int64_t>(v), static_cast<double>(v));
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    if (Skipping()) return true;
    return Number(v);
  }
  bool string(Json::string_t& v) {
    if (Skipping()) return true;
    std::string* out = nullptr;
    // Picks the field first and moves the string once at the end. Depth 1 is the top object and
    // depth 3 a turn, whose record start_object has already appended, so back() exists.
    if (depth_ == 1) {
      switch (key_) {
        case kSource:
          out = &t_.source;
          break;
        case kLabel:
          out = &t_.label;
          break;
        case kRecordedAt:
          out = &t_.recorded_at;
          break;
        case kEngine:
          out = &t_.engine;
          break;
        case kModel:
          out = &t_.model;
          break;
        case kAttribution:
          out = &t_.attribution;
          break;
        case kCaveat:
          out = &t_.caveat;
          break;
        case kText:
          out = &t_.text;
          break;
        default:
          return key_ == kOther;
      }
    } else if (depth_ == 3) {
      if (key_ == kTurnSpeaker)
        out = &t_.turns.back().speaker;
      else if (key_ == kTurnText)
        out = &t_.turns.back().text;
      else
        return key_ == kOther;
    } else {
      return false;
    }
    *out = std::move(v);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    // Depth is counted before the skip test, so nesting under ignored keys is bounded too.
    if (++depth_ > kMaxJsonDepth) return false;
    // Once an ignored value opens, each container inside it adds one to skip_. For
    // {"extra":{"turns":[{}]}} skip_ goes 1, 2, 3 and back to 0, and nothing in it reaches the
    // record.
    if (skip_ > 0 || (depth_ > 1 && key_ == kOther)) {
      skip_++;
      return true;
    }
    if (depth_ == 1) return true;
    if (depth_ == 3 && in_turns_) {
      // Duplicate keys are tracked per turn, so the bits of the previous turn must be cleared.
      seen_turn_ = 0;
      return AddTurn();
    }
    return false;
  }
  bool end_object() {
    depth_--;
    if (skip_ > 0) skip_--;
    // Forgets the last key of the closed object. In "turns":[{"x":1},{"text":"a"}] a leftover
    // kOther would make start_object skip the second turn.
    key_ = kNone;
    return true;
  }
  bool start_array(std::size_t) {
    if (++depth_ > kMaxJsonDepth) return false;
    if (skip_ > 0 || (depth_ > 1 && key_ == kOther)) {
      skip_++;
      return true;
    }
    // The only array taken outside ignored values is the one under "turns" in the top object; an
    // array as the root or under another known key ends the attempt.
    if (depth_ == 2 && key_ == kTurns) {
      in_turns_ = true;
      return true;
    }
    return false;
  }
  bool end_array() {
    depth_--;
    if (skip_ > 0) {
      skip_--;
    } else {
      // With nothing being skipped, the array that closes can only be the turns array, since
      // start_array accepts no other.
      in_turns_ = false;
    }
    key_ = kNone;
    return true;
  }
  bool key(Json::string_t& key) {
    // Names inside an ignored value are not matched, so a nested "text" cannot be taken for the
    // transcript's own.
    if (skip_ > 0) return true;
    // As a view, each comparison below tests the length before any byte.
    std::string_view k = key;
    key_ = kOther;
    if (depth_ == 1) {
      static constexpr std::pair<std::string_view, Key> kTop[] = {
          {"schema", kSchemaKey},
          {"source", kSource},
          {"label", kLabel},
          {"recordedAt", kRecordedAt},
          {"durationSeconds", kDuration},
          {"engine", kEngine},
          {"model", kModel},
          {"confidence", kConfidence},
          {"speakers", kSpeakers},
          {"speakerLabelsApproximate", kSpeakerLabelsApproximate},
          {"attribution", kAttribution},
          {"caveat", kCaveat},
          {"text", kText},
          {"empty", kEmpty},
          {"turns", kTurns}};
      for (const auto& [name, id] : kTop)
        if (k == name) key_ = id;
      // Unknown keys may repeat. A known key met twice stops the parse, because the general
      // decoder lets the last value count, a null included, and this pass has already stored the
      // first.
      return key_ == kOther || Once(seen_top_, key_);
    }
    // Outside skipped values, objects are open only at depth 1 or 3, so this key belongs to a
    // turn.
    if (k == "start")
      key_ = kTurnStart;
    else if (k == "end")
      key_ = kTurnEnd;
    else if (k == "speaker")
      key_ = kTurnSpeaker;
    else if (k == "text")
      key_ = kTurnText;
    return key_ == kOther || Once(seen_turn_, key_);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // The parser's message is dropped, as the general decoder meets the same error again and
    // reports it.
    return false;
  }

 private:
  // The values double as bit positions in Once, so they must stay below 32. kNone means no key is
  // pending; kOther marks a key whose value is to be ignored.
  enum Key {
    kNone,
    kOther,
    kSchemaKey,
    kSource,
    kLabel,
    kRecordedAt,
    kDuration,
    kEngine,
    kModel,
    kConfidence,
    kSpeakers,
    kSpeakerLabelsApproximate,
    kAttribution,
    kCaveat,
    kText,
    kEmpty,
    kTurns,
    kTurnStart,
    kTurnEnd,
    kTurnSpeaker,
    kTurnText
  };

  bool AddTurn() {
    // Tested before growing: exactly kMaxTurns turns pass, and the next one sets the flag that
    // tells this stop from the other reasons for giving up.
    if (t_.turns.size() >= kMaxTurns) {
      too_many_ = true;
      return false;
    }
    t_.turns.emplace_back();
    return true;
  }

  // Marks a key as seen and returns false if it already was. The highest value, kTurnText, is 20,
  // so each key has its own bit in the 32.
  static bool Once(uint32_t& seen, Key k) {
    uint32_t bit = uint32_t(1) << k;
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }
  // A value inside an ignored key's array or object, or an ignored key's own
  // scalar (a null in a known key is left to the general decoder).
  bool Skipping() const { return skip_ > 0 || key_ == kOther; }

  bool Integer(int64_t v, double as_double) {
    if (Skipping()) return true;
    // These two fields take whole numbers only. A float reaches Number instead, which knows
    // neither key and gives up, so the general decoder words the error.
    if (depth_ == 1 && key_ == kSchemaKey) {
      t_.schema = v;
      return true;
    }
    if (depth_ == 1 && key_ == kSpeakers) {
      t_.speakers = v;
      return true;
    }
    return Number(as_double);
  }
  bool Number(double v) {
    if (depth_ == 1) {
      if (key_ == kDuration)
        t_.duration_seconds = v;
      else if (key_ == kConfidence)
        t_.confidence = v;
      else
        return key_ == kOther;
      return true;
    }
    if (depth_ == 3) {
      if (key_ == kTurnStart)
        t_.turns.back().start = v;
      else if (key_ == kTurnEnd)
        t_.turns.back().end = v;
      else
        return key_ == kOther;
      return true;
    }
    return false;
  }

  Transcript& t_;
  // Open containers, skipped ones included: 1 inside the top object, 2 inside the turns array, 3
  // inside a turn.
  int depth_ = 0;
  // Open containers that belong to an ignored value; while above 0, no event changes the record.
  int skip_ = 0;
  bool in_turns_ = false;
  bool too_many_ = false;
  Key key_ = kNone;
  uint32_t seen_top_ = 0;
  uint32_t seen_turn_ = 0;
};

// Returns nothing when the general decoder has to take over, or when too_many is set and the file
// is to be refused. The record is local, so a half-filled one is discarded with the failed
// attempt.
std::optional<Transcript> DecodeDirect(std::string_view data, bool& too_many) {
  // A NUL byte is left to the general decoder, which reports its position.
  if (data.find('\0') != std::string_view::npos) return std::nullopt;
  Transcript t;
  Direct sax(t);
  try {
    if (!JsonSaxParse(data, sax)) {
      too_many = sax.too_many();
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return t;
}

// A turn as written takes five values (the object and its four fields).
constexpr size_t kMaxValues = 8 * kMaxTurns + 1000;

// Attaches the kTooLarge code, so a caller can tell this refusal from an unreadable file without
// comparing text.
std::unexpected<Error> TooLarge(std::string_view name, std::string_view what) {
  return pellinor::Fail(
      Error(Format("transcript %s is too large: %s", name, what), std::string(codes::kTooLarge)));
}

}  // namespace

std::string FolderOf(std::string_view note_path) {
  return vault::SidecarPath(note_path) + "/" + std::string(kFolder);
}

bool IsTranscriptPath(std::string_view path) {
  // The folder may appear anywhere in the path and the file may lie deeper:
  // "a/b.assets/transcript/sub/x.json" passes. The path is only compared as text; the disk is not
  // consulted.
  return path.ends_with(".json") && path.find(".assets/transcript/") != std::string_view::npos;
}

std::string Transcript::PlainText(std::string_view speaker, double from, double to) const {
  if (turns.empty()) return text;
  std::string out;
  std::string current;
  for (const auto& t : turns) {
    // Exact and case-sensitive. With a speaker given, turns without a label drop out as well,
    // since an empty name does not match.
    if (!speaker.empty() && t.speaker != speaker) continue;
    // A turn stays if it overlaps the window, edges included. With from 5 and to 7, a turn from 6
    // to 9 is kept whole.
    if (from > 0 && t.end < from) continue;
    if (to > 0 && t.start > to) continue;
    // A turn without a label joins the running paragraph and leaves current alone, so S1, none, S1
    // remains one paragraph with one "S1: ".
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
  bool too_many = false;
  if (auto t = DecodeDirect(data, too_many)) return std::move(*t);
  // Must come before the general decoder, which would otherwise build the tree of a file already
  // known to be too long.
  if (too_many) return TooLarge(name, Format("more than %d turns", kMaxTurns));
  // What the general decoder is left is odd already; it must not build millions
  // of values first.
  if (JsonValuesOver(data, kMaxValues))
    return TooLarge(name, Format("more than %d JSON values", kMaxValues));
  auto j = ParseJson(data);
  if (!j) return unreadable(j.error());
  if (!j->is_object()) return unreadable(Error("the file does not hold a JSON object"));
  Transcript t;
  // Reads are in a fixed order and do not stop at an error, so with several bad fields the first
  // one listed here is reported.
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
    // Checked here too, because a file that left the direct pass early, say for a null source, has
    // not had its turns counted.
    if (turns->size() > kMaxTurns) return TooLarge(name, Format("more than %d turns", kMaxTurns));
    for (const auto& item : *turns) {
      Turn turn;
      // A null turn keeps its place as a default turn, just as in the direct pass.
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
        // The prefix shows that the field is a turn's, as in: turn: "end" is not a number.
        // Decoding stops at the first bad turn.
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
  auto data = ReadFileAtMost(file, kMaxFileBytes);
  // This test comes first so that an oversized file keeps its own message and code; other read
  // failures are worded as not found.
  if (!data && data.error().Is(codes::kTooLarge))
    return TooLarge(name, Format("more than %d bytes", kMaxFileBytes));
  if (!data) return pellinor::Fail(ErrorfW(data.error(), "transcript not found: %s", name));
  return ParseTranscript(name, *data);
}

Result<Transcript> ReadStoredTranscript(const std::filesystem::path& file) {
  auto t = ReadTranscriptFile(file);
  if (!t) return t;
  // Equal and lower schemas pass, including the 0 left when the key is absent.
  if (t->schema > kSchema)
    return pellinor::Fail(Format("transcript %s is schema %d; this build reads %d",
                                 file.filename().native(), t->schema, kSchema));
  // Replaces the label stored in the file.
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
  // Each further sentence brings its own leading space, so the optional ones can be absent without
  // leaving gaps.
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
  // Returns before any model is credited, even if the build counts speakers.
  if (in.engine == Engine::kStandIn)
    return "No speech model was run: the words come from the pn-audio stand-in of this build.";
  std::string a = Format(
      "Speech recognition: Parakeet TDT 0.6B v3 by NVIDIA, licensed CC-BY-4.0 (%s), run on this "
      "computer via FluidAudio (Apache-2.0).",
      kLicence);
  if (in.speakers > 0)
    a += Format(
        " Speaker labels: pyannote speaker-diarization-community-1 by pyannote, licensed "
        "CC-BY-4.0 (%s).",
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
    // Turns of nothing but white space are dropped, and the rest are stored trimmed.
    if (text.empty()) continue;
    t.turns.push_back({turn.start, turn.end, turn.speaker, std::move(text)});
  }
  // The whole text is kept only when no turn survived, so a built record never holds both. This
  // has to follow the loop, and the empty flag has to follow this.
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
  // Zero and false are left out here and below; reading the file back gives the same values from
  // the defaults of Transcript.
  if (t.confidence != 0) j["confidence"] = t.confidence;
  if (t.speakers != 0) j["speakers"] = t.speakers;
  if (t.speaker_labels_approximate) j["speakerLabelsApproximate"] = true;
  j["attribution"] = t.attribution;
  j["caveat"] = t.caveat;
  if (!t.turns.empty()) {
    Json turns = Json::array();
    for (const auto& turn : t.turns) {
      // A list of name and value pairs becomes a JSON object. Both times are written even when 0,
      // while the speaker appears only if there is one.
      Json o{{"start", turn.start}, {"end", turn.end}};
      if (!turn.speaker.empty()) o["speaker"] = turn.speaker;
      o["text"] = turn.text;
      turns.push_back(std::move(o));
    }
    // Turns win over text: a record that holds both is written without its text.
    j["turns"] = std::move(turns);
  } else if (!t.text.empty()) {
    j["text"] = t.text;
  }
  if (t.empty) j["empty"] = true;
  return DumpJson(j, 2) + "\n";
}

std::string TranscriptFileName(std::string_view stamp, std::string_view source, int n) {
  // Any n of 1 or below gives the plain name.
  if (n <= 1) return Format("%s-%s.json", stamp, source);
  return Format("%s-%d-%s.json", stamp, n, source);
}

}  // namespace pellinor::transcript
