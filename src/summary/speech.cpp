// What was said: transcripts into speech blocks, and the microphone's copy of
// the window's sound taken out of a merged pair.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>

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

std::vector<std::string> SentencesOf(std::string_view text) {
  // A cut follows each run of ".", "!" or "?" that white space follows (the
  // ASCII kind: tab, line feed, form feed, carriage return, space).
  auto end_mark = [](char c) { return c == '.' || c == '!' || c == '?'; };
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::vector<std::string> out;
  auto keep = [&](std::string_view piece) {
    piece = TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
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
  return out;
}

std::vector<std::string> SpeechWords(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'') {
        word += char(c);
      } else if (c >= 'A' && c <= 'Z') {
        word += char(c - 'A' + 'a');
      } else {
        flush();
      }
      text.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    size_t n = DecodeUtf8(text, cp);
    if (n == 0) {
      flush();
      text.remove_prefix(1);
      continue;
    }
    UChar32 lower = u_tolower(UChar32(cp));
    if (U_GET_GC_MASK(lower) & (U_GC_L_MASK | U_GC_N_MASK)) {
      AppendUtf8(word, char32_t(lower));
    } else {
      flush();
    }
    text.remove_prefix(n);
  }
  flush();
  return out;
}

uint64_t HeardIndex::Key(uint32_t a, uint32_t b, uint32_t c) {
  // 21 bits a word: a window with more distinct words than that shares keys,
  // which can only make more triples count as heard.
  constexpr uint64_t kMask = (uint64_t(1) << 21) - 1;
  return (uint64_t(a) & kMask) << 42 | (uint64_t(b) & kMask) << 21 | (uint64_t(c) & kMask);
}

bool HeardIndex::Near(const Postings& p, double t) {
  auto it = std::upper_bound(p.begin(), p.end(), t + 60,
                             [](double v, const Posting& x) { return v < x.start; });
  while (it != p.begin()) {
    --it;
    if (it->reach + 60 < t) return false;
    if (it->end + 60 >= t) return true;
  }
  return false;
}

void HeardIndex::Add(Postings& p, const Heard& h) {
  // A key met twice in one turn is one posting.
  if (!p.empty() && p.back().start == h.start && p.back().end == h.end) return;
  p.push_back({h.start, h.end, p.empty() ? h.end : std::max(p.back().reach, h.end)});
}

HeardIndex::HeardIndex(const std::vector<Heard>& heard) {
  std::vector<size_t> order(heard.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return heard[a].start < heard[b].start; });
  size_t total = 0;
  for (const auto& h : heard) total += h.words.size();
  ids_.reserve(total / 4 + 16);
  triples_.reserve(total);
  std::vector<uint32_t> ids;
  for (size_t i : order) {
    const Heard& h = heard[i];
    Add(all_, h);
    ids.clear();
    for (const auto& w : h.words) {
      auto [it, fresh] = ids_.try_emplace(w, uint32_t(words_.size()));
      if (fresh) words_.emplace_back();
      Add(words_[it->second], h);
      ids.push_back(it->second);
    }
    for (size_t k = 0; k + 2 < ids.size(); k++)
      Add(triples_[Key(ids[k], ids[k + 1], ids[k + 2])], h);
  }
}

bool HeardIndex::AnyNear(double t) const { return Near(all_, t); }

std::optional<uint32_t> HeardIndex::IdOf(const std::string& word) const {
  auto it = ids_.find(word);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

bool HeardIndex::WordNear(const std::string& word, double t) const {
  auto id = IdOf(word);
  return id && Near(words_[*id], t);
}

bool HeardIndex::TripleNear(uint32_t a, uint32_t b, uint32_t c, double t) const {
  auto it = triples_.find(Key(a, b, c));
  return it != triples_.end() && Near(it->second, t);
}

bool IsEcho(const std::vector<std::string>& words, const HeardIndex& heard, double t) {
  if (!heard.AnyNear(t)) return false;
  if (words.size() < 3)
    return std::all_of(words.begin(), words.end(),
                       [&](const std::string& w) { return heard.WordNear(w, t); });
  // A word the window never said gets a number of its own, kept apart from
  // the known ones, so distinct triples stay distinct.
  std::vector<uint64_t> ids;
  std::vector<std::string_view> unknown;
  for (const auto& w : words) {
    if (auto id = heard.IdOf(w)) {
      ids.push_back(*id);
      continue;
    }
    auto at = std::find(unknown.begin(), unknown.end(), std::string_view(w));
    if (at == unknown.end()) at = unknown.insert(unknown.end(), w);
    ids.push_back(uint64_t(1) << 32 | uint64_t(at - unknown.begin()));
  }
  constexpr uint64_t kUnknown = uint64_t(1) << 32;
  std::vector<std::array<uint64_t, 3>> seen;
  size_t found = 0;
  for (size_t i = 0; i + 2 < ids.size(); i++) {
    std::array<uint64_t, 3> tri{ids[i], ids[i + 1], ids[i + 2]};
    if (std::find(seen.begin(), seen.end(), tri) != seen.end()) continue;
    seen.push_back(tri);
    if (tri[0] < kUnknown && tri[1] < kUnknown && tri[2] < kUnknown &&
        heard.TripleNear(uint32_t(tri[0]), uint32_t(tri[1]), uint32_t(tri[2]), t))
      found++;
  }
  size_t distinct = seen.size();
  return 0.6 * double(distinct) <= double(found);
}

EchoResult WithoutMicEcho(const transcript::Transcript& window, const transcript::Transcript& mic) {
  EchoResult out;
  double offset = 0;
  auto ws = RecordingStart(window), ms = RecordingStart(mic);
  if (ws && ms) offset = std::chrono::duration_cast<Seconds>(*ms - *ws).count();

  std::vector<Heard> heard;
  for (const auto& turn : window.turns) {
    if (TrimSpace(turn.text).empty()) continue;
    heard.push_back({turn.start, turn.end, SpeechWords(turn.text)});
    out.lines.push_back({turn.start, turn.speaker, turn.text});
  }

  const HeardIndex index(heard);
  for (const auto& turn : mic.turns) {
    auto sentences = SentencesOf(turn.text);
    double count = double(sentences.size());
    std::vector<std::string> kept;
    double first = 0;
    for (size_t l = 0; l < sentences.size(); l++) {
      auto words = SpeechWords(sentences[l]);
      if (words.empty()) continue;
      double at = offset + turn.start + (turn.end - turn.start) * (double(l) + 0.5) / count;
      if (IsEcho(words, index, at)) {
        out.dropped += int64_t(words.size());
        continue;
      }
      out.kept += int64_t(words.size());
      if (kept.empty()) first = at;
      kept.push_back(sentences[l]);
    }
    if (!kept.empty()) out.lines.push_back({first, "mic", Join(kept, " ")});
  }
  std::stable_sort(out.lines.begin(), out.lines.end(),
                   [](const SpokenLine& a, const SpokenLine& b) { return a.at < b.at; });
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
    for (const auto& line : echo.lines)
      block.lines.push_back({Plus(block.start, line.at), Spoken(line.speaker, line.text)});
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
