// What was said: transcripts into speech blocks, and the microphone's copy of
// the window's sound taken out of a merged pair.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "summary/summary.h"
#include "summary/texts.h"

namespace pellinor::summary {
namespace {

using Seconds = std::chrono::duration<double>;

// Seconds come from transcript files, so any double can arrive: one that is
// not a number counts as 0, and the sum saturates instead of overflowing the
// clock's 64-bit nanoseconds.
SystemTime Plus(SystemTime t, double seconds) {
  constexpr double kLimit = 9e9;  // seconds; 9e18 ns still fits
  if (std::isnan(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -kLimit, kLimit);
  auto d = std::chrono::duration_cast<SystemTime::duration>(Seconds(seconds));
  SystemTime::rep sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum))
    return d.count() > 0 ? SystemTime::max() : SystemTime::min();
  return SystemTime(SystemTime::duration(sum));
}

// A recording's length as its span counts it: a negative or unknown length is
// none, and one past a day is a broken file, not a meeting, so it counts as a
// day rather than planning thousands of parts.
double SpanSeconds(double duration) {
  if (!(duration > 0)) return 0;
  return std::min(duration, kLongestRecordingSeconds);
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string Spoken(std::string_view speaker, std::string_view text) {
  if (speaker.empty()) return std::string(text);
  return std::string(speaker) + ": " + std::string(text);
}

// The recorded spans, one per share: a window recording and its microphone's
// share a key, so their span covers both.
class Spans {
 public:
  void Extend(const ListedTranscript& lt) {
    auto start = RecordingStart(lt.record);
    if (!start) return;
    std::string key(TrimSuffix(TrimSuffix(lt.path, "microphone.json"), "system.json"));
    ShareSpan span{*start, Plus(*start, SpanSeconds(lt.record.duration_seconds))};
    auto [it, fresh] = index_.try_emplace(key, spans_.size());
    if (fresh) {
      spans_.push_back(span);
      return;
    }
    ShareSpan& s = spans_[it->second];
    s.start = std::min(s.start, span.start);
    s.end = std::max(s.end, span.end);
  }
  std::vector<ShareSpan> Take() { return std::move(spans_); }

 private:
  std::map<std::string, size_t> index_;
  std::vector<ShareSpan> spans_;
};

}  // namespace

std::optional<SystemTime> RecordingStart(const transcript::Transcript& t) {
  return ParseRFC3339(t.recorded_at);
}

namespace {

// The sentences of a text as pieces of it: see SentencesOf.
void SentencePieces(std::string_view text, std::vector<std::string_view>& out) {
  // A cut follows each run of ".", "!" or "?" that white space follows (the
  // ASCII kind: tab, line feed, form feed, carriage return, space).
  auto end_mark = [](char c) { return c == '.' || c == '!' || c == '?'; };
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  out.clear();
  auto keep = [&](std::string_view piece) {
    piece = TrimSpace(piece);
    if (!piece.empty()) out.push_back(piece);
  };
  size_t from = 0, i = 0;
  while (i < text.size()) {
    if (!end_mark(text[i])) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < text.size() && end_mark(text[j])) j++;
    size_t k = j;
    while (k < text.size() && space(text[k])) k++;
    if (k > j) {
      keep(text.substr(from, k - from));
      from = k;
    }
    i = k;
  }
  keep(text.substr(from));
}

// ASCII bytes as words see them: lower-cased letters, digits and the
// apostrophe; 0 for everything that ends a word.
constexpr std::array<char, 128> kWordByte = [] {
  std::array<char, 128> t{};
  for (char c = 'a'; c <= 'z'; c++) t[size_t(c)] = c;
  for (char c = 'A'; c <= 'Z'; c++) t[size_t(c)] = char(c - 'A' + 'a');
  for (char c = '0'; c <= '9'; c++) t[size_t(c)] = c;
  t['\''] = '\'';
  return t;
}();

// The words of a text, lower-cased into buf, as views of it: see SpeechWords.
// Reusing buf and out across calls saves an allocation per word.
void ScanWords(std::string_view text, std::string& buf, std::vector<std::string_view>& out) {
  out.clear();
  // Lower-casing never makes a character more than half as long again, so
  // twice the text always fits and buf never moves under the views.
  size_t room = 2 * text.size() + 4;
  if (buf.size() < room) buf.resize(room);
  char* const base = buf.data();
  char* p = base;
  char* word = base;
  auto flush = [&] {
    if (p > word) out.emplace_back(word, size_t(p - word));
    word = p;
  };
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (char w = kWordByte[c]) {
        *p++ = w;
      } else {
        flush();
      }
      i++;
      continue;
    }
    char32_t cp = 0;
    size_t n = DecodeUtf8(text.substr(i), cp);
    if (n == 0) {
      flush();
      i++;
      continue;
    }
    UChar32 lower = u_tolower(UChar32(cp));
    if (U_GET_GC_MASK(lower) & (U_GC_L_MASK | U_GC_N_MASK)) {
      char bytes[4];
      size_t len = 0;
      U8_APPEND_UNSAFE(bytes, len, lower);
      std::memcpy(p, bytes, len);
      p += len;
    } else {
      flush();
    }
    i += n;
  }
  flush();
}

// What IsEcho needs from call to call, kept so a long meeting allocates once.
struct EchoScratch {
  std::vector<uint64_t> ids;
  std::vector<std::string_view> unknown;
  std::vector<std::array<uint64_t, 3>> seen;
};

bool IsEchoOf(const std::vector<std::string_view>& words, const HeardIndex& heard, double t,
              EchoScratch& s) {
  if (!heard.AnyNear(t)) return false;
  if (words.size() < 3)
    return std::all_of(words.begin(), words.end(),
                       [&](std::string_view w) { return heard.WordNear(w, t); });
  // A word the window never said gets a number of its own, kept apart from
  // the known ones, so distinct triples stay distinct.
  s.ids.clear();
  s.unknown.clear();
  s.seen.clear();
  for (auto w : words) {
    if (auto id = heard.IdOf(w)) {
      s.ids.push_back(*id);
      continue;
    }
    auto at = std::find(s.unknown.begin(), s.unknown.end(), w);
    if (at == s.unknown.end()) at = s.unknown.insert(s.unknown.end(), w);
    s.ids.push_back(uint64_t(1) << 32 | uint64_t(at - s.unknown.begin()));
  }
  constexpr uint64_t kUnknown = uint64_t(1) << 32;
  size_t found = 0;
  for (size_t i = 0; i + 2 < s.ids.size(); i++) {
    std::array<uint64_t, 3> tri{s.ids[i], s.ids[i + 1], s.ids[i + 2]};
    if (std::find(s.seen.begin(), s.seen.end(), tri) != s.seen.end()) continue;
    s.seen.push_back(tri);
    if (tri[0] < kUnknown && tri[1] < kUnknown && tri[2] < kUnknown &&
        heard.TripleNear(uint32_t(tri[0]), uint32_t(tri[1]), uint32_t(tri[2]), t))
      found++;
  }
  size_t distinct = s.seen.size();
  return 0.6 * double(distinct) <= double(found);
}

}  // namespace

std::vector<std::string> SentencesOf(std::string_view text) {
  std::vector<std::string_view> pieces;
  SentencePieces(text, pieces);
  return {pieces.begin(), pieces.end()};
}

std::vector<std::string> SpeechWords(std::string_view text) {
  std::string buf;
  std::vector<std::string_view> words;
  ScanWords(text, buf, words);
  return {words.begin(), words.end()};
}

uint64_t HeardIndex::Key(uint32_t a, uint32_t b, uint32_t c) {
  // 21 bits a word: a window with more distinct words than that shares keys,
  // which can only make more triples count as heard.
  constexpr uint64_t kMask = (uint64_t(1) << 21) - 1;
  return (uint64_t(a) & kMask) << 42 | (uint64_t(b) & kMask) << 21 | (uint64_t(c) & kMask);
}

size_t HeardIndex::TripleSlotOf(uint64_t key) const {
  size_t mask = triple_keys_.size() - 1;
  size_t slot = size_t((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
  while (triple_keys_[slot] != kFree && triple_keys_[slot] != key) slot = (slot + 1) & mask;
  return slot;
}

std::string_view HeardIndex::WordOf(uint32_t id) const {
  auto [at, size] = word_at_[id];
  return std::string_view(word_text_).substr(at, size);
}

size_t HeardIndex::WordSlotOf(std::string_view word) const {
  // FNV-1a: words are short, and the standard hash costs more to set up.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : word) h = (h ^ c) * 0x100000001b3ull;
  size_t mask = word_slots_.size() - 1;
  size_t slot = size_t(h ^ (h >> 29)) & mask;
  while (word_slots_[slot] != 0 && WordOf(word_slots_[slot] - 1) != word) slot = (slot + 1) & mask;
  return slot;
}

bool HeardIndex::Near(Run r, double t) const {
  const Posting* begin = postings_.data() + r.begin;
  const Posting* it = std::upper_bound(begin, begin + r.size, t + 60,
                                       [](double v, const Posting& x) { return v < x.start; });
  while (it != begin) {
    --it;
    if (it->reach + 60 < t) return false;
    if (it->end + 60 >= t) return true;
  }
  return false;
}

void HeardIndex::Add(Run& r, const Heard& h) {
  // A key met twice in one turn is one posting.
  Posting* p = postings_.data() + r.begin;
  if (r.size > 0 && p[r.size - 1].start == h.start && p[r.size - 1].end == h.end) return;
  p[r.size] = {h.start, h.end, r.size == 0 ? h.end : std::max(p[r.size - 1].reach, h.end)};
  r.size++;
}

HeardIndex::HeardIndex(const std::vector<Heard>& heard) {
  std::vector<size_t> order(heard.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return heard[a].start < heard[b].start; });

  // Each run gets room for every time its key is met before any is filled,
  // so all of them live in one array: first count, then fill in time order.
  size_t total = 0;
  for (const auto& h : heard) total += h.words.size();
  size_t slots = 16;
  while (slots < 2 * total) slots *= 2;

  std::vector<uint32_t> ids;  // the words of every turn, in time order
  ids.reserve(total);
  std::vector<uint32_t> word_room;
  word_slots_.assign(slots, 0);
  for (size_t i : order)
    for (const auto& w : heard[i].words) {
      size_t slot = WordSlotOf(w);
      if (word_slots_[slot] == 0) {
        word_at_.emplace_back(uint32_t(word_text_.size()), uint32_t(w.size()));
        word_text_ += w;
        word_room.push_back(0);
        word_slots_[slot] = uint32_t(word_room.size());
      }
      uint32_t id = word_slots_[slot] - 1;
      word_room[id]++;
      ids.push_back(id);
    }

  triple_keys_.assign(slots, kFree);
  std::vector<uint32_t> triple_room(slots, 0);
  std::vector<uint32_t> triple_slots;  // the slot of every triple, in time order
  triple_slots.reserve(total);
  size_t at = 0;
  for (size_t i : order) {
    size_t n = heard[i].words.size();
    for (size_t k = 0; k + 2 < n; k++) {
      uint64_t key = Key(ids[at + k], ids[at + k + 1], ids[at + k + 2]);
      size_t slot = TripleSlotOf(key);
      triple_keys_[slot] = key;
      triple_room[slot]++;
      triple_slots.push_back(uint32_t(slot));
    }
    at += n;
  }

  size_t next = 0;
  auto place = [&](Run& r, uint32_t room) {
    r.begin = uint32_t(next);
    next += room;
  };
  place(all_, uint32_t(heard.size()));
  words_.resize(word_room.size());
  for (size_t id = 0; id < words_.size(); id++) place(words_[id], word_room[id]);
  triple_runs_.resize(slots);
  for (size_t slot = 0; slot < slots; slot++)
    if (triple_room[slot] > 0) place(triple_runs_[slot], triple_room[slot]);
  postings_.resize(next);

  at = 0;
  size_t tri = 0;
  for (size_t i : order) {
    const Heard& h = heard[i];
    Add(all_, h);
    size_t n = h.words.size();
    for (size_t k = 0; k < n; k++) Add(words_[ids[at + k]], h);
    for (size_t k = 0; k + 2 < n; k++) Add(triple_runs_[triple_slots[tri++]], h);
    at += n;
  }
}

bool HeardIndex::AnyNear(double t) const { return Near(all_, t); }

std::optional<uint32_t> HeardIndex::IdOf(std::string_view word) const {
  uint32_t id = word_slots_[WordSlotOf(word)];
  if (id == 0) return std::nullopt;
  return id - 1;
}

bool HeardIndex::WordNear(std::string_view word, double t) const {
  auto id = IdOf(word);
  return id && Near(words_[*id], t);
}

bool HeardIndex::TripleNear(uint32_t a, uint32_t b, uint32_t c, double t) const {
  uint64_t key = Key(a, b, c);
  size_t slot = TripleSlotOf(key);
  return triple_keys_[slot] == key && Near(triple_runs_[slot], t);
}

bool IsEcho(const std::vector<std::string>& words, const HeardIndex& heard, double t) {
  std::vector<std::string_view> views(words.begin(), words.end());
  EchoScratch scratch;
  return IsEchoOf(views, heard, t, scratch);
}

namespace {

// Runs fn(begin, end, chunk) over a few consecutive chunks of [0, n) side by
// side; a long meeting's turns are independent of one another.
template <class Fn>
size_t InChunks(size_t n, Fn fn) {
  constexpr size_t kSmallest = 512;  // turns; fewer are not worth a thread
  size_t chunks = std::min<size_t>(
      {4, std::max(1u, std::thread::hardware_concurrency()), std::max<size_t>(1, n / kSmallest)});
  auto run = [&](size_t c) { fn(n * c / chunks, n * (c + 1) / chunks, c); };
  std::vector<std::jthread> helpers;
  helpers.reserve(chunks - 1);
  for (size_t c = 1; c < chunks; c++) helpers.emplace_back(run, c);
  run(0);
  return chunks;
}

template <class T>
void MoveAppend(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

EchoResult WithoutMicEcho(const transcript::Transcript& window, const transcript::Transcript& mic) {
  EchoResult out;
  double offset = 0;
  auto ws = RecordingStart(window), ms = RecordingStart(mic);
  if (ws && ms) offset = std::chrono::duration_cast<Seconds>(*ms - *ws).count();

  struct WindowPart {
    std::vector<Heard> heard;
    std::vector<SpokenLine> lines;
  };
  std::vector<WindowPart> window_parts(4);
  size_t chunks = InChunks(window.turns.size(), [&](size_t begin, size_t end, size_t c) {
    WindowPart& part = window_parts[c];
    std::string buf;
    std::vector<std::string_view> words;
    for (size_t i = begin; i < end; i++) {
      const auto& turn = window.turns[i];
      if (TrimSpace(turn.text).empty()) continue;
      ScanWords(turn.text, buf, words);
      part.heard.push_back({turn.start, turn.end, {words.begin(), words.end()}});
      part.lines.push_back({turn.start, turn.speaker, turn.text});
    }
  });
  std::vector<Heard> heard;
  out.lines.reserve(window.turns.size() + mic.turns.size());
  for (size_t c = 0; c < chunks; c++) {
    MoveAppend(heard, window_parts[c].heard);
    MoveAppend(out.lines, window_parts[c].lines);
  }

  const HeardIndex index(heard);
  struct MicPart {
    std::vector<SpokenLine> lines;
    int64_t kept = 0, dropped = 0;
  };
  std::vector<MicPart> mic_parts(4);
  chunks = InChunks(mic.turns.size(), [&](size_t begin, size_t end, size_t c) {
    MicPart& part = mic_parts[c];
    std::string buf;
    std::vector<std::string_view> words, sentences;
    EchoScratch scratch;
    for (size_t i = begin; i < end; i++) {
      const auto& turn = mic.turns[i];
      SentencePieces(turn.text, sentences);
      double count = double(sentences.size());
      std::string kept;
      bool any = false;
      double first = 0;
      for (size_t l = 0; l < sentences.size(); l++) {
        ScanWords(sentences[l], buf, words);
        if (words.empty()) continue;
        double at = offset + turn.start + (turn.end - turn.start) * (double(l) + 0.5) / count;
        if (IsEchoOf(words, index, at, scratch)) {
          part.dropped += int64_t(words.size());
          continue;
        }
        part.kept += int64_t(words.size());
        if (!any) {
          first = at;
          any = true;
        } else {
          kept += ' ';
        }
        kept += sentences[l];
      }
      if (any) part.lines.push_back({first, "mic", std::move(kept)});
    }
  });
  for (size_t c = 0; c < chunks; c++) {
    MoveAppend(out.lines, mic_parts[c].lines);
    out.kept += mic_parts[c].kept;
    out.dropped += mic_parts[c].dropped;
  }

  // Sorted by number and then moved once: the lines are heavy to shuffle.
  std::vector<std::pair<double, uint32_t>> order(out.lines.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = {out.lines[i].at, uint32_t(i)};
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SpokenLine> sorted;
  sorted.reserve(order.size());
  for (const auto& [at, i] : order) sorted.push_back(std::move(out.lines[i]));
  out.lines = std::move(sorted);
  return out;
}

Speech GatherSpeech(const std::vector<ListedTranscript>& transcripts) {
  std::map<std::string, const ListedTranscript*> kept;
  for (const auto& lt : transcripts)
    if (!lt.record.empty) kept[lt.path] = &lt;

  Speech out;
  Spans spans;
  std::unordered_set<std::string> merged;
  for (const auto& lt : transcripts) {
    const auto& w = lt.record;
    if (!kept.contains(lt.path) || w.source != "system" || w.turns.empty()) continue;
    if (!lt.path.ends_with("system.json")) continue;
    std::string partner =
        lt.path.substr(0, lt.path.size() - std::string_view("system.json").size()) +
        "microphone.json";
    auto it = kept.find(partner);
    if (it == kept.end() || it->second->record.turns.empty()) continue;
    const auto& m = *it->second;
    auto echo = WithoutMicEcho(w, m.record);
    merged.insert(lt.path);
    merged.insert(partner);
    SpeechBlock block;
    block.source = ToLowerUnicode(w.label) + " and microphone";
    block.caveat = w.caveat + " " + std::string(kMicCaveat);
    block.start = RecordingStart(w).value_or(SystemTime{});
    block.lines.resize(echo.lines.size());
    InChunks(echo.lines.size(), [&](size_t begin, size_t end, size_t) {
      for (size_t i = begin; i < end; i++) {
        const auto& line = echo.lines[i];
        block.lines[i] = {Plus(block.start, line.at), Spoken(line.speaker, line.text)};
      }
    });
    out.blocks.push_back(std::move(block));
    spans.Extend(lt);
    spans.Extend(m);
    DiagLog("summary: %s — %d microphone words kept, %d dropped as echo of the window", lt.path,
            echo.kept, echo.dropped);
  }

  for (const auto& lt : transcripts) {
    if (!kept.contains(lt.path) || merged.contains(lt.path)) continue;
    const auto& t = lt.record;
    SpeechBlock block;
    block.source = ToLowerUnicode(t.label);
    block.caveat = t.caveat;
    block.start = RecordingStart(t).value_or(SystemTime{});
    if (t.turns.empty()) {
      block.plain = t.text;
    } else {
      for (const auto& turn : t.turns)
        if (!TrimSpace(turn.text).empty())
          block.lines.push_back({Plus(block.start, turn.start), Spoken(turn.speaker, turn.text)});
    }
    out.blocks.push_back(std::move(block));
    spans.Extend(lt);
  }
  out.shares = spans.Take();
  return out;
}

}  // namespace pellinor::summary
