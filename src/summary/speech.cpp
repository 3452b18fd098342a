// What was said: transcripts into speech blocks, and the microphone's copy of
// the window's sound taken out of a merged pair.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "summary/summary.h"
#include "summary/texts.h"

namespace pellinor::summary {
namespace {

using Seconds = std::chrono::duration<double>;

SystemTime Plus(SystemTime t, double seconds) {
  return t + std::chrono::duration_cast<SystemTime::duration>(Seconds(seconds));
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string Spoken(std::string_view speaker, std::string_view text) {
  if (speaker.empty()) return std::string(text);
  return std::string(speaker) + ": " + std::string(text);
}

std::string Triple(const std::vector<std::string>& w, size_t i) {
  return w[i] + ' ' + w[i + 1] + ' ' + w[i + 2];
}

// The recorded spans, one per share: a window recording and its microphone's
// share a key, so their span covers both.
class Spans {
 public:
  void Extend(const ListedTranscript& lt) {
    auto start = RecordingStart(lt.record);
    if (!start) return;
    std::string key(TrimSuffix(TrimSuffix(lt.path, "microphone.json"), "system.json"));
    ShareSpan span{*start, Plus(*start, lt.record.duration_seconds)};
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
  static const RE2 kEnd(R"([.!?]+\s+)");
  std::vector<std::string> out;
  auto keep = [&](std::string_view piece) {
    piece = TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece match;
  while (!rest.empty() && kEnd.Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1)) {
    size_t end = size_t(match.data() - rest.data()) + match.size();
    keep(std::string_view(rest.data(), end));
    rest.remove_prefix(end);
  }
  keep(std::string_view(rest.data(), rest.size()));
  return out;
}

std::vector<std::string> SpeechWords(std::string_view text) {
  static const RE2 kWord(R"(([\p{L}\p{N}']+))");
  std::string lower = ToLowerUnicode(text);
  std::vector<std::string> out;
  re2::StringPiece rest(lower);
  std::string word;
  while (RE2::FindAndConsume(&rest, kWord, &word)) out.push_back(word);
  return out;
}

Heard HeardOf(double start, double end, const std::vector<std::string>& words) {
  Heard h{start, end, {words.begin(), words.end()}, {}};
  for (size_t i = 0; i + 2 < words.size(); i++) h.grams.insert(Triple(words, i));
  return h;
}

bool IsEcho(const std::vector<std::string>& words, const std::vector<const Heard*>& candidates) {
  if (candidates.empty()) return false;
  if (words.size() < 3) {
    return std::all_of(words.begin(), words.end(), [&](const std::string& w) {
      return std::any_of(candidates.begin(), candidates.end(),
                         [&](const Heard* h) { return h->words.contains(w); });
    });
  }
  std::unordered_set<std::string> triples;
  for (size_t i = 0; i + 2 < words.size(); i++) triples.insert(Triple(words, i));
  size_t found = 0;
  for (const auto& g : triples)
    if (std::any_of(candidates.begin(), candidates.end(),
                    [&](const Heard* h) { return h->grams.contains(g); }))
      found++;
  return 0.6 * double(triples.size()) <= double(found);
}

EchoResult WithoutMicEcho(const transcript::Transcript& window, const transcript::Transcript& mic) {
  EchoResult out;
  double offset = 0;
  auto ws = RecordingStart(window), ms = RecordingStart(mic);
  if (ws && ms) offset = std::chrono::duration_cast<Seconds>(*ms - *ws).count();

  std::vector<Heard> heard;
  for (const auto& turn : window.turns) {
    if (TrimSpace(turn.text).empty()) continue;
    heard.push_back(HeardOf(turn.start, turn.end, SpeechWords(turn.text)));
    out.lines.push_back({turn.start, turn.speaker, turn.text});
  }

  for (const auto& turn : mic.turns) {
    auto sentences = SentencesOf(turn.text);
    double count = double(sentences.size());
    std::vector<std::string> kept;
    double first = 0;
    for (size_t l = 0; l < sentences.size(); l++) {
      auto words = SpeechWords(sentences[l]);
      if (words.empty()) continue;
      double at =
          offset + turn.start + (turn.end - turn.start) * (double(l) + 0.5) / count;
      std::vector<const Heard*> near;
      for (const auto& h : heard)
        if (h.start - 60 <= at && at <= h.end + 60) near.push_back(&h);
      if (IsEcho(words, near)) {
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
