// What was said: transcripts into speech blocks, and the microphone's copy of
// the window's sound taken out of a merged pair.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <span>

#include "base/format.h"
#include "base/log.h"
#include "base/parallel.h"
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

// Writes the words of a text lower-cased from p on and appends views of them
// to out (see SpeechWords); returns the end of what it wrote. Lower-casing
// never makes a character more than half as long again, so twice the text's
// length is always room enough.
char* AppendWords(std::string_view text, char* p, std::vector<std::string_view>& out) {
  char* word = p;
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
  return p;
}

// The words of a text, lower-cased into buf, as views of it. Reusing buf and
// out across calls saves an allocation per word.
void ScanWords(std::string_view text, std::string& buf, std::vector<std::string_view>& out) {
  out.clear();
  size_t room = 2 * text.size() + 4;
  if (buf.size() < room) buf.resize(room);
  AppendWords(text, buf.data(), out);
}

// The words of many texts, lower-cased one after another into one buffer
// sized for all of them, so the views into it never move.
class WordBuffer {
 public:
  explicit WordBuffer(size_t text_bytes) : buf_(new char[2 * text_bytes + 4]), end_(buf_.get()) {}
  // Appends the text's words to out; the texts scanned may not be longer in
  // all than text_bytes. Returns how many words there were.
  uint32_t Scan(std::string_view text, std::vector<std::string_view>& out) {
    size_t before = out.size();
    end_ = AppendWords(text, end_, out);
    return uint32_t(out.size() - before);
  }

 private:
  std::unique_ptr<char[]> buf_;
  char* end_;
};

// What IsEcho needs from call to call, kept so a long meeting allocates once.
struct EchoScratch {
  std::vector<uint64_t> ids;
  std::vector<std::string_view> unknown;
  std::vector<std::array<uint64_t, 3>> seen;
};

bool IsEchoOf(std::span<const std::string_view> words, const HeardIndex& heard, double t,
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

namespace {

// FNV-1a: words are short, and the standard hash costs more to set up.
uint64_t WordHash(std::string_view word) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : word) h = (h ^ c) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

size_t TripleHash(uint64_t key) { return size_t((key * 0x9E3779B97F4A7C15ull) >> 20); }

}  // namespace

size_t HeardIndex::TripleSlotOf(uint64_t key) const {
  size_t mask = triple_keys_.size() - 1;
  size_t slot = TripleHash(key) & mask;
  while (triple_keys_[slot] != kFree && triple_keys_[slot] != key) slot = (slot + 1) & mask;
  return slot;
}

std::string_view HeardIndex::WordOf(uint32_t id) const {
  auto [at, size] = word_at_[id];
  return std::string_view(word_text_).substr(at, size);
}

size_t HeardIndex::WordSlotOf(std::string_view word, uint64_t hash) const {
  size_t mask = word_slots_.size() - 1;
  size_t slot = size_t(hash) & mask;
  while (word_slots_[slot] != 0 &&
         (word_hash_[word_slots_[slot] - 1] != hash || WordOf(word_slots_[slot] - 1) != word))
    slot = (slot + 1) & mask;
  return slot;
}

void HeardIndex::GrowWords() {
  word_slots_.assign(word_slots_.size() * 2, 0);
  size_t mask = word_slots_.size() - 1;
  for (uint32_t id = 0; id < word_hash_.size(); id++) {
    size_t slot = size_t(word_hash_[id]) & mask;
    while (word_slots_[slot] != 0) slot = (slot + 1) & mask;
    word_slots_[slot] = id + 1;
  }
}

void HeardIndex::GrowTriples() {
  std::vector<uint64_t> keys(triple_keys_.size() * 2, kFree);
  std::vector<uint32_t> ids(keys.size());
  size_t mask = keys.size() - 1;
  for (size_t old = 0; old < triple_keys_.size(); old++) {
    if (triple_keys_[old] == kFree) continue;
    size_t slot = TripleHash(triple_keys_[old]) & mask;
    while (keys[slot] != kFree) slot = (slot + 1) & mask;
    keys[slot] = triple_keys_[old];
    ids[slot] = triple_ids_[old];
  }
  triple_keys_ = std::move(keys);
  triple_ids_ = std::move(ids);
}

bool HeardIndex::Near(Run r, double t) const {
  const Posting* begin = postings_.get() + r.begin;
  const Posting* it = std::upper_bound(begin, begin + r.size, t + 60,
                                       [](double v, const Posting& x) { return v < x.start; });
  while (it != begin) {
    --it;
    if (it->reach + 60 < t) return false;
    if (it->end + 60 >= t) return true;
  }
  return false;
}

void HeardIndex::Add(Run& r, const HeardTurn& h) {
  // A key met twice in one turn is one posting.
  Posting* p = postings_.get() + r.begin;
  if (r.size > 0 && p[r.size - 1].start == h.start && p[r.size - 1].end == h.end) return;
  p[r.size] = {h.start, h.end, r.size == 0 ? h.end : std::max(p[r.size - 1].reach, h.end)};
  r.size++;
}

HeardIndex::HeardIndex(const std::vector<Heard>& heard) {
  std::vector<HeardTurn> turns;
  std::vector<std::string_view> words;
  turns.reserve(heard.size());
  for (const auto& h : heard) {
    turns.push_back({h.start, h.end, uint32_t(words.size()), uint32_t(h.words.size())});
    words.insert(words.end(), h.words.begin(), h.words.end());
  }
  Build(turns, words);
}

HeardIndex::HeardIndex(const std::vector<HeardTurn>& turns,
                       const std::vector<std::string_view>& words) {
  Build(turns, words);
}

void HeardIndex::Build(const std::vector<HeardTurn>& heard,
                       const std::vector<std::string_view>& words) {
  std::vector<uint32_t> order(heard.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = uint32_t(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return heard[a].start < heard[b].start; });

  // Each run gets room for every time its key is met before any is filled,
  // so all of them live in one array: first count, then fill in time order.
  // Words are numbered as first met in time order.
  size_t total = 0;
  for (const auto& h : heard) total += h.count;
  std::vector<uint32_t> ids;  // the words of every turn, in time order
  ids.reserve(total);
  std::vector<uint32_t> word_room;
  word_slots_.assign(256, 0);
  for (uint32_t i : order) {
    const HeardTurn& h = heard[i];
    for (uint32_t k = 0; k < h.count; k++) {
      std::string_view w = words[h.first + k];
      uint64_t hash = WordHash(w);
      size_t slot = WordSlotOf(w, hash);
      if (word_slots_[slot] == 0) {
        if (2 * (word_hash_.size() + 1) > word_slots_.size()) {
          GrowWords();
          slot = WordSlotOf(w, hash);
        }
        word_at_.emplace_back(uint32_t(word_text_.size()), uint32_t(w.size()));
        word_text_ += w;
        word_hash_.push_back(hash);
        word_room.push_back(0);
        word_slots_[slot] = uint32_t(word_room.size());
      }
      uint32_t id = word_slots_[slot] - 1;
      word_room[id]++;
      ids.push_back(id);
    }
  }

  triple_keys_.assign(256, kFree);
  triple_ids_.assign(256, 0);
  std::vector<uint32_t> triple_room;
  std::vector<uint32_t> triple_of;  // the number of every triple, in time order
  triple_of.reserve(total);
  size_t at = 0;
  for (uint32_t i : order) {
    size_t n = heard[i].count;
    for (size_t k = 0; k + 2 < n; k++) {
      uint64_t key = Key(ids[at + k], ids[at + k + 1], ids[at + k + 2]);
      size_t slot = TripleSlotOf(key);
      if (triple_keys_[slot] == kFree) {
        if (2 * (triple_room.size() + 1) > triple_keys_.size()) {
          GrowTriples();
          slot = TripleSlotOf(key);
        }
        triple_keys_[slot] = key;
        triple_ids_[slot] = uint32_t(triple_room.size());
        triple_room.push_back(0);
      }
      uint32_t id = triple_ids_[slot];
      triple_room[id]++;
      triple_of.push_back(id);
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
  triples_.resize(triple_room.size());
  for (size_t id = 0; id < triples_.size(); id++) place(triples_[id], triple_room[id]);
  postings_.reset(new Posting[next]);

  at = 0;
  size_t tri = 0;
  for (uint32_t i : order) {
    const HeardTurn& h = heard[i];
    Add(all_, h);
    size_t n = h.count;
    for (size_t k = 0; k < n; k++) Add(words_[ids[at + k]], h);
    for (size_t k = 0; k + 2 < n; k++) Add(triples_[triple_of[tri++]], h);
    at += n;
  }
}

bool HeardIndex::AnyNear(double t) const { return Near(all_, t); }

std::optional<uint32_t> HeardIndex::IdOf(std::string_view word) const {
  uint32_t id = word_slots_[WordSlotOf(word, WordHash(word))];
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
  return triple_keys_[slot] == key && Near(triples_[triple_ids_[slot]], t);
}

bool IsEcho(const std::vector<std::string>& words, const HeardIndex& heard, double t) {
  std::vector<std::string_view> views(words.begin(), words.end());
  EchoScratch scratch;
  return IsEchoOf(views, heard, t, scratch);
}

namespace {

// Turns per chunk below which a thread is not worth starting.
constexpr size_t kSmallestChunk = 512;

// One window transcript and its microphone's as lines of one kind, built by
// make(at, speaker, text), ordered by at (seconds on the window's clock; at
// equal times the window's first), with the microphone's echo taken out.
template <class Line>
struct EchoLines {
  std::vector<Line> lines;
  int64_t kept = 0, dropped = 0;
};

template <class Line, class Make>
EchoLines<Line> MergeWithoutEcho(const transcript::Transcript& window,
                                 const transcript::Transcript& mic, Make make) {
  double offset = 0;
  auto ws = RecordingStart(window), ms = RecordingStart(mic);
  if (ws && ms) offset = std::chrono::duration_cast<Seconds>(*ms - *ws).count();

  // Lines are made where they are met, on the chunk's thread; their times are
  // kept beside them for the sort at the end.
  struct Lines {
    std::vector<Line> lines;
    std::vector<double> at;
    void Add(Line line, double t) {
      lines.push_back(std::move(line));
      at.push_back(t);
    }
  };
  auto text_bytes = [](const std::vector<transcript::Turn>& turns, size_t begin, size_t end) {
    size_t n = 0;
    for (size_t i = begin; i < end; i++) n += turns[i].text.size();
    return n;
  };

  struct WindowChunk {
    std::optional<WordBuffer> text;
    std::vector<std::string_view> words;
    std::vector<HeardTurn> heard;  // first counts from this chunk's words
    Lines lines;
  };
  std::vector<WindowChunk> window_chunks(parallel::Threads());
  size_t chunks = parallel::InChunks(
      window.turns.size(), kSmallestChunk, [&](size_t begin, size_t end, size_t c) {
        WindowChunk& part = window_chunks[c];
        part.text.emplace(text_bytes(window.turns, begin, end));
        for (size_t i = begin; i < end; i++) {
          const auto& turn = window.turns[i];
          if (TrimSpace(turn.text).empty()) continue;
          auto first = uint32_t(part.words.size());
          part.heard.push_back(
              {turn.start, turn.end, first, part.text->Scan(turn.text, part.words)});
          part.lines.Add(make(turn.start, turn.speaker, turn.text), turn.start);
        }
      });
  window_chunks.resize(chunks);
  std::vector<HeardTurn> heard;
  std::vector<std::string_view> words;
  for (const auto& part : window_chunks) {
    auto first = uint32_t(words.size());
    for (HeardTurn h : part.heard) {
      h.first += first;
      heard.push_back(h);
    }
    words.insert(words.end(), part.words.begin(), part.words.end());
  }

  // The index is built while the microphone's sentences are cut and scanned.
  std::optional<HeardIndex> index;
  auto indexed = std::async(std::launch::async, [&] { index.emplace(heard, words); });
  struct Sentence {
    double at;
    uint32_t first, count;  // its words in the chunk's
    std::string_view text;
  };
  struct MicChunk {
    std::optional<WordBuffer> text;
    std::vector<std::string_view> words;
    std::vector<Sentence> sentences;
    std::vector<uint32_t> turn_end;  // by turn: the end of its sentences
    Lines lines;
    int64_t kept = 0, dropped = 0;
  };
  std::vector<MicChunk> mic_chunks(parallel::Threads());
  chunks =
      parallel::InChunks(mic.turns.size(), kSmallestChunk, [&](size_t begin, size_t end, size_t c) {
        MicChunk& part = mic_chunks[c];
        part.text.emplace(text_bytes(mic.turns, begin, end));
        std::vector<std::string_view> pieces;
        for (size_t i = begin; i < end; i++) {
          const auto& turn = mic.turns[i];
          SentencePieces(turn.text, pieces);
          double count = double(pieces.size());
          for (size_t l = 0; l < pieces.size(); l++) {
            auto first = uint32_t(part.words.size());
            uint32_t n = part.text->Scan(pieces[l], part.words);
            if (n == 0) continue;
            double at = offset + turn.start + (turn.end - turn.start) * (double(l) + 0.5) / count;
            part.sentences.push_back({at, first, n, pieces[l]});
          }
          part.turn_end.push_back(uint32_t(part.sentences.size()));
        }
      });
  mic_chunks.resize(chunks);
  indexed.get();

  parallel::InChunks(chunks, 1, [&](size_t c_begin, size_t c_end, size_t) {
    EchoScratch scratch;
    std::string kept;
    for (size_t c = c_begin; c < c_end; c++) {
      MicChunk& part = mic_chunks[c];
      size_t s = 0;
      for (size_t t = 0; t < part.turn_end.size(); t++) {
        kept.clear();
        bool any = false;
        double first = 0;
        for (; s < part.turn_end[t]; s++) {
          const Sentence& sentence = part.sentences[s];
          std::span<const std::string_view> said(part.words.data() + sentence.first,
                                                 sentence.count);
          if (IsEchoOf(said, *index, sentence.at, scratch)) {
            part.dropped += sentence.count;
            continue;
          }
          part.kept += sentence.count;
          if (!any) {
            first = sentence.at;
            any = true;
          } else {
            kept += ' ';
          }
          kept += sentence.text;
        }
        if (any) part.lines.Add(make(first, "mic", kept), first);
      }
    }
  });

  // The window's lines and then the microphone's, each in turn order: sorted
  // by time stably, and then moved once, as the lines are heavy to shuffle.
  std::vector<std::pair<double, Line*>> order;
  auto add = [&](Lines& from) {
    for (size_t i = 0; i < from.lines.size(); i++) order.emplace_back(from.at[i], &from.lines[i]);
  };
  for (auto& part : window_chunks) add(part.lines);
  EchoLines<Line> out;
  for (auto& part : mic_chunks) {
    add(part.lines);
    out.kept += part.kept;
    out.dropped += part.dropped;
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.lines.reserve(order.size());
  for (auto& [at, line] : order) out.lines.push_back(std::move(*line));
  return out;
}

}  // namespace

EchoResult WithoutMicEcho(const transcript::Transcript& window, const transcript::Transcript& mic) {
  auto merged = MergeWithoutEcho<SpokenLine>(
      window, mic, [](double at, std::string_view speaker, std::string_view text) {
        return SpokenLine{at, std::string(speaker), std::string(text)};
      });
  return {std::move(merged.lines), merged.dropped, merged.kept};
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
    merged.insert(lt.path);
    merged.insert(partner);
    SpeechBlock block;
    block.source = ToLowerUnicode(w.label) + " and microphone";
    block.caveat = w.caveat + " " + std::string(kMicCaveat);
    block.start = RecordingStart(w).value_or(SystemTime{});
    auto echo = MergeWithoutEcho<TimedLine>(
        w, m.record, [&](double at, std::string_view speaker, std::string_view text) {
          return TimedLine{Plus(block.start, at), Spoken(speaker, text)};
        });
    block.lines = std::move(echo.lines);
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
