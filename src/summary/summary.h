// summary: what a meeting note's summary is made from and the prompts built of
// it. The material (the instruction, the project line, the note, speech with
// the microphone's echo of the window removed, cleaned slide text and the
// recorded spans), the single-pass prompt, long meetings cut into parts with
// their part and final prompts, the part cache and the text merge of part
// notes. Pure rules, apart from the readers of a note's transcripts and frames
// and the part cache's files. Depends on base, vault, transcript, reel
// and slidelines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "transcript/transcript.h"
#include "vault/vault.h"

namespace pellinor::summary {

// Accepts a point in time; an empty filter accepts everything.
using TimeFilter = std::function<bool(SystemTime)>;

// SystemTime{} stands for a time that could not be worked out; the part
// planning gives it to the first part.
inline bool IsZeroTime(SystemTime t) { return t == SystemTime{}; }

struct TimedLine {
  SystemTime at{};
  std::string text;  // already prefixed with its speaker
};

// One transcript, or one window transcript merged with its microphone's.
struct SpeechBlock {
  std::string source;  // how the prompt names it
  std::string caveat;
  SystemTime start{};
  std::vector<TimedLine> lines;
  std::string plain;  // the whole text of a transcript without turns
};

struct TimedSlide {
  int64_t n = 0;  // 1-based among all frames, so numbers can have gaps
  SystemTime at{};
  std::string text;
};

// The longest a recording's span may run; a transcript that claims more is
// taken to run this long.
inline constexpr double kLongestRecordingSeconds = 24 * 60 * 60;

// One recording from its start to its stop.
struct ShareSpan {
  SystemTime start{};
  SystemTime end{};
};

// A window of a long meeting: from <= t < to.
struct PartWindow {
  SystemTime from{};
  SystemTime to{};
};

struct SummaryPart {
  std::string label;  // "10:00 to 10:40", local time
  std::string prompt;
};

// The pieces every prompt of one note is rendered from; never changed once
// built, so the summary task may read it without a lock.
struct Material {
  std::string instruction;
  std::string project;  // the project line, or empty
  std::string note;     // the rendered note section
  std::vector<SpeechBlock> speech;
  std::vector<TimedSlide> slides;
  std::vector<ShareSpan> shares;

  std::string RenderSingle() const;
  std::string MaterialNotes(const TimeFilter& filter, bool with_project) const;
  int64_t PresentSpeech(const TimeFilter& filter) const;
  std::string SpeechSection(const TimeFilter& filter) const;
  std::string SlideSection(const TimeFilter& filter) const;

  // The summed length of the share spans.
  double RecordedSeconds() const;
  // One part per window whose speech and slides are not blank, renumbered.
  std::vector<SummaryPart> RenderParts(const std::vector<PartWindow>& windows) const;
  // notes[i] belongs to parts[i].
  std::string RenderFinal(const std::vector<SummaryPart>& parts,
                          const std::vector<std::string>& notes) const;
  std::string FinalNotes() const;
};

// What a summary is built from. JSON keys: note, prompt, chars, transcripts,
// slides.
struct SummaryInput {
  std::string note;
  std::string prompt;  // empty when the note has neither transcripts nor frames
  int64_t chars = 0;
  int64_t transcripts = 0;                   // every readable file, those marked empty included
  int64_t slides = 0;                        // image frames, those without text included
  std::shared_ptr<const Material> material;  // set only with a prompt
  std::vector<SummaryPart> parts;            // empty unless at least two
};
void to_json(Json& j, const SummaryInput& in);

// --- The note, the project and the slides ---

// "This note is filed in the project folder %q: %s", the description's white
// space collapsed and cut to 300 bytes (never inside a character) plus "…";
// empty for a blank description.
std::string ProjectLine(std::string_view name, std::string_view description);
// "# The note", a blank line, the body without its AI block (trimmed, escaped
// as material) or a placeholder sentence, and a blank line.
std::string NoteSection(std::string_view body);
// Every line whose first character other than spaces and tabs is "#" gets
// that "#" written as "\#", so the text cannot open a heading.
std::string WithoutHeadings(std::string_view text);
// Text from the note, transcripts and slides as it goes into a prompt: no
// line can pass for one of the prompt's headings (WithoutHeadings) or for its
// "---" separator (the first "-" of such a line written as "\-").
std::string EscapeMaterial(std::string_view text);
// Slide texts (one per frame, in frame order) cleaned across the reel; each
// text not blank afterwards becomes a slide numbered by its frame, timed by
// the frame's name (the zero time when the name carries none).
std::vector<TimedSlide> TimedSlides(const std::vector<std::string>& frames,
                                    const std::vector<std::string>& texts);

// --- Speech ---

// A transcript as listed for a note: its vault path and its record.
struct ListedTranscript {
  std::string path;
  transcript::Transcript record;
};

struct Speech {
  std::vector<SpeechBlock> blocks;
  std::vector<ShareSpan> shares;  // in the order their recordings were met
};
// Transcripts in listing order (newest first): a window transcript and its
// microphone partner of one recording become one block, echo removed; every
// other transcript not marked empty is a block of its own. Logs the words
// kept and dropped of each merged pair.
Speech GatherSpeech(const std::vector<ListedTranscript>& transcripts);

// When the recording started: "recordedAt" (its start, RFC 3339 with offset);
// none when it does not parse.
std::optional<SystemTime> RecordingStart(const transcript::Transcript& t);

struct SpokenLine {
  double at = 0;  // seconds on the window recording's clock
  std::string speaker;
  std::string text;
};
struct EchoResult {
  std::vector<SpokenLine> lines;  // by time; at equal times the window's first
  int64_t dropped = 0;            // microphone words dropped as echo
  int64_t kept = 0;               // microphone words kept
};
// The window's turns and the microphone's sentences not heard on the window
// within 60 s of their estimated time, the latter as speaker "mic".
EchoResult WithoutMicEcho(const transcript::Transcript& window, const transcript::Transcript& mic);

// What one window turn let the microphone hear.
struct Heard {
  double start = 0;
  double end = 0;
  std::vector<std::string> words;
};

// A window turn whose words are words[first, first + count) of a list.
struct HeardTurn {
  double start = 0;
  double end = 0;
  uint32_t first = 0, count = 0;
};

// The window's turns by what they contain, so each microphone sentence looks
// only at the turns within 60 s of its time (start - 60 <= t <= end + 60).
class HeardIndex {
 public:
  explicit HeardIndex(const std::vector<Heard>& heard);
  // The same from turns whose words lie in one list; the words are copied,
  // so their text need only last through the construction.
  HeardIndex(const std::vector<HeardTurn>& turns, const std::vector<std::string_view>& words);
  // Some turn is near t.
  bool AnyNear(double t) const;
  // A turn near t holds the word, or the triple of consecutive words (by
  // their numbers in the index).
  bool WordNear(std::string_view word, double t) const;
  bool TripleNear(uint32_t a, uint32_t b, uint32_t c, double t) const;
  // The word's number in the index, or none when no turn holds it.
  std::optional<uint32_t> IdOf(std::string_view word) const;

 private:
  struct Posting {
    double start, end;
    double reach;  // the latest end of this and every earlier posting
  };
  // One word's or triple's postings: a run of postings_ in the order of their
  // start, so a search walks back from the last that starts by t + 60 and
  // stops once none reaches t - 60.
  struct Run {
    uint32_t begin = 0, size = 0;
  };
  void Build(const std::vector<HeardTurn>& turns, const std::vector<std::string_view>& words);
  bool Near(Run r, double t) const;
  void Add(Run& r, const HeardTurn& h);
  static uint64_t Key(uint32_t a, uint32_t b, uint32_t c);
  // The slots of a word and of a triple's key in their open-addressed tables:
  // where it is, or the free slot where it would go. The tables grow as keys
  // come, staying at most half full, so they are as small as the meeting's
  // vocabulary and stay in the cache.
  size_t WordSlotOf(std::string_view word, uint64_t hash) const;
  size_t TripleSlotOf(uint64_t key) const;
  std::string_view WordOf(uint32_t id) const;
  void GrowWords();
  void GrowTriples();

  static constexpr uint64_t kFree = ~uint64_t(0);  // no key has all 64 bits set
  Run all_;
  std::string word_text_;                               // every distinct word, one after another
  std::vector<std::pair<uint32_t, uint32_t>> word_at_;  // by id: where in word_text_, length
  std::vector<uint64_t> word_hash_;                     // by id
  std::vector<uint32_t> word_slots_;                    // id + 1; 0 where free
  std::vector<Run> words_;                              // by id
  std::vector<uint64_t> triple_keys_;                   // by slot; kFree where no key is
  std::vector<uint32_t> triple_ids_;                    // by slot: the triple's number
  std::vector<Run> triples_;                            // by number
  // Every run's postings, one run after another; filled before being read.
  std::unique_ptr<Posting[]> postings_;
};

// Whether a microphone sentence at time t was heard on the window: never
// without a turn near t; fewer than three words, when each word was heard
// near t (not necessarily in one turn); otherwise when at least 60% of its
// distinct word triples were.
bool IsEcho(const std::vector<std::string>& words, const HeardIndex& heard, double t);
// Cut after each run of ".", "!" or "?" followed by white space; trimmed
// pieces, empty ones dropped.
std::vector<std::string> SentencesOf(std::string_view text);
// Lower-cased runs of letters, digits and apostrophes.
std::vector<std::string> SpeechWords(std::string_view text);

// --- Reading a note's files ---

// The note's transcript files that the store can read (ReadStoredTranscript),
// by vault path, newest stamp first (for one stamp "system" before
// "microphone"). A folder that cannot be read gives none.
std::vector<ListedTranscript> ReadTranscripts(const vault::Vault& v, std::string_view note);

struct Frames {
  std::vector<std::string> paths;  // vault paths in name order
  std::vector<std::string> texts;  // OCR text of each, empty without one
};
// The pictures of the note's reel and their sidecars' text; a reel folder
// that cannot be read gives none.
Result<Frames> SlideFrames(const vault::Vault& v, std::string_view note);

// --- Putting it together ---

// How long a meeting may run before it is split, and how long a part is.
struct SplitPolicy {
  int64_t above = 75;  // minutes
  int64_t part = 60;   // minutes
};
// Overrides (both above 0) win; else the developer switch gives 40/30, else
// 75/60.
SplitPolicy SplitMinutes(int64_t override_above, int64_t override_part, bool dev_split);

struct Sources {
  std::string note;  // vault path
  std::string body;  // the note's body, AI block included
  std::string instruction;
  std::string project;  // the project line
  std::vector<ListedTranscript> transcripts;
  std::optional<Frames> frames;  // none when they could not be listed
};
// The input of a note from what was read of it; parts planned by policy.
SummaryInput Assemble(const Sources& sources, SplitPolicy policy);

// What a note's transcripts and frames come to, for a caller that works each
// out as soon as it is read.
struct Worked {
  int64_t transcripts = 0;  // transcript files read
  Speech speech;            // GatherSpeech of them
  int64_t frames = 0;       // frames listed
  std::vector<TimedSlide> slides;
};
// Assemble from what was worked out; of sources only the note, its body, the
// instruction and the project line are used.
SummaryInput Compose(const Sources& sources, Worked worked, SplitPolicy policy);

// What read_transcripts() (the listed transcripts) and list_frames() (Frames
// behind a pointer-like result, empty when they could not be listed) come to.
// The speech and the slides share nothing, so the transcripts are read and
// worked out on a thread of their own while the frames are on the caller's.
template <class ReadTranscripts, class ListFrames>
Worked WorkOut(ReadTranscripts read_transcripts, ListFrames list_frames) {
  auto said = std::async(std::launch::async, [&] {
    Worked w;
    decltype(auto) listed = read_transcripts();
    w.transcripts = int64_t(listed.size());
    if (!listed.empty()) w.speech = GatherSpeech(listed);
    return w;
  });
  Worked worked;
  if (decltype(auto) frames = list_frames(); frames && !frames->paths.empty()) {
    worked.frames = int64_t(frames->paths.size());
    worked.slides = TimedSlides(frames->paths, frames->texts);
  }
  Worked speech = said.get();
  worked.transcripts = speech.transcripts;
  worked.speech = std::move(speech.speech);
  return worked;
}

// --- Long meetings ---

// Windows of at most policy.part minutes over the spans when they last longer
// than above minutes in all; none when one window or fewer would result.
std::vector<PartWindow> PlanParts(const std::vector<ShareSpan>& spans, int64_t above_minutes,
                                  int64_t part_minutes, double seconds);
// The window that owns t: the zero time the first; else the one holding it;
// else the nearest (the earlier on a tie). windows must not be empty.
size_t PartOf(const std::vector<PartWindow>& windows, SystemTime t);
// "HH:MM to HH:MM" in local time.
std::string PartLabel(const PartWindow& w);

// --- Merging part notes without a model ---

struct NotesSection {
  std::string heading;
  std::vector<std::string> blocks;
};
std::vector<NotesSection> SplitSections(std::string_view notes);
bool IsTopLevelBullet(std::string_view line);
std::string HeadingKey(std::string_view heading);
std::string BlockKey(std::string_view block);
// One "## " section per heading key across the parts, each block once.
std::string MergeNotes(const std::vector<std::string>& notes);

// --- The part cache ---

// "summary-parts" in the vault's own folder holds one folder per note (its
// vault path); a part's file is named by the SHA-256 of the model id, a zero
// byte and the part prompt, in lower-case hex, plus ".md".
std::string PartCacheName(std::string_view model, std::string_view prompt);
Result<std::filesystem::path> PartCachePath(const vault::Vault& v, std::string_view note,
                                            std::string_view model, std::string_view prompt);
// The stored notes when the file reads and is not blank.
std::optional<std::string> CachedPart(const std::filesystem::path& path);
// Writes atomically; a failure to write is logged, one to make the folder is not.
void StorePart(const std::filesystem::path& path, std::string_view notes);
// Stores a part's notes unless the model stopped at its token limit (stop
// reason "length"): a cut-off part is run again next time.
void KeepPart(const std::filesystem::path& path, std::string_view notes,
              std::string_view stop_reason);

// --- The model's output ---

// Drops a first line that announces the summary ("Here is a summary ..."),
// with the blank lines after it.
std::string WithoutPreamble(std::string_view text);
// Outside fenced code, turns the dollar-delimited commands models put in plain
// prose into text: \text{...}, \sim and \approx, the two arrows.
std::string WithoutLaTeX(std::string_view text);
// Outside fenced code, drops the symbols that open a heading, bullet or
// numbered item, unless nothing else is on the line.
std::string WithoutEmoji(std::string_view text);
// The three above, in that order.
std::string CleanOutput(std::string_view text);

}  // namespace pellinor::summary
