// bench-links-collapse [--keys N] [--repeat R] [--seed S]
// Times links::Collapse over N distinct keys (default 3000) of one note's reel,
// two ways: (a) a reel-like mix of url keys over a few hosts with OCR
// look-alike variants and cut-off copies, e-mail addresses and handles; (b) the
// worst case for the pairwise steps, every key a url of one length under one
// host made of look-alike bytes, so every pair is compared. Prints the median and the slowest of R
// runs (default 21) and the number of map entries, against the 100 ms budget.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "links/links.h"

namespace {

using pellinor::links::Row;
using Steady = std::chrono::steady_clock;

// Swaps one byte for an OCR look-alike, as a misread frame would.
std::string Misread(std::string s, std::mt19937& rng) {
  static const std::pair<char, char> swaps[] = {{'o', '0'}, {'l', '1'}, {'i', 'l'}, {'e', 'c'},
                                                {'s', '5'}, {'m', 'n'}, {'t', 'f'}, {'b', 'h'}};
  for (int tries = 0; tries < 16; tries++) {
    size_t at = rng() % s.size();
    for (auto [a, b] : swaps)
      if (s[at] == a) {
        s[at] = b;
        return s;
      }
  }
  return s;
}

std::string Word(std::mt19937& rng, size_t len) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string w;
  for (size_t i = 0; i < len; i++) w.push_back(letters[rng() % 26]);
  return w;
}

std::vector<Row> ReelMix(size_t n, std::mt19937& rng) {
  const std::vector<std::string> hosts = {"example.com", "docs.example.com", "intranet.corp.test",
                                          "status.example.org", "go.example.net"};
  std::set<std::string> seen;
  std::vector<Row> rows;
  auto add = [&](std::string key, const char* kind, int64_t frames) {
    if (seen.insert(key).second) rows.push_back({std::move(key), kind, frames});
  };
  while (rows.size() < n) {
    int pick = int(rng() % 10);
    std::string host = hosts[rng() % hosts.size()];
    std::string path = "/" + Word(rng, 4 + rng() % 8) + "/" + Word(rng, 3 + rng() % 10);
    int64_t frames = 1 + int64_t(rng() % 40);
    if (pick < 5) {
      add(host + path, "url", frames);
    } else if (pick < 7) {
      add(Misread(host, rng) + path, "url", 1);  // a misread host
      add(host + Misread(path, rng), "url", 1);  // a misread path
    } else if (pick < 8) {
      std::string full = host + path;
      add(full.substr(0, full.size() - 1 - rng() % 4), "url", 1);  // cut at the slide's edge
    } else if (pick < 9) {
      add(Word(rng, 5 + rng() % 5) + "@" + host, "email", frames);
    } else {
      add("@" + Word(rng, 5 + rng() % 8), "handle", frames);
    }
  }
  rows.resize(n);
  return rows;
}

// One host, every path of the same length, each of its bytes from one set of
// look-alikes: every pair meets in the pairwise steps and many pairs are
// look-alikes.
std::vector<Row> WorstCase(size_t n, std::mt19937& rng) {
  static const char kOneClass[] = "o0qgpnrm";
  std::set<std::string> seen;
  std::vector<Row> rows;
  std::string base = "example.com/";
  for (int i = 0; i < 12; i++) base.push_back(kOneClass[rng() % 8]);
  while (rows.size() < n) {
    std::string key = base;
    for (int i = 0; i < 3; i++) key[12 + rng() % 12] = kOneClass[rng() % 8];
    if (seen.insert(key).second) rows.push_back({key, "url", 1 + int64_t(rng() % 20)});
  }
  return rows;
}

void Time(const char* name, const std::vector<Row>& rows, int repeat) {
  std::vector<double> ms;
  size_t entries = 0;
  for (int i = 0; i < repeat; i++) {
    auto start = Steady::now();
    auto map = pellinor::links::Collapse(rows);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    entries = map.size();
  }
  std::sort(ms.begin(), ms.end());
  double median = ms[ms.size() / 2], worst = ms.back();
  fmt::print("{:<28} keys={} entries={} median={:.2f} ms max={:.2f} ms budget=100 ms {}\n", name,
             rows.size(), entries, median, worst, median <= 100 ? "ok" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
  size_t keys = 3000;
  int repeat = 21;
  unsigned seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--keys")
      keys = std::strtoul(argv[i + 1], nullptr, 10);
    else if (flag == "--repeat")
      repeat = std::atoi(argv[i + 1]);
    else if (flag == "--seed")
      seed = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
    else {
      std::fprintf(stderr, "usage: bench-links-collapse [--keys N] [--repeat R] [--seed S]\n");
      return 2;
    }
  }
  if (keys < 2 || repeat < 1) return 2;
  std::mt19937 rng(seed);
  Time("reel mix", ReelMix(keys, rng), repeat);
  Time("one host, one byte class", WorstCase(keys, rng), repeat);
  return 0;
}
