// Tests only: huge inputs, and a child process whose address space is capped to
// feed them to, so such a case ends in a refusal or in that child running out
// of memory, never in the test machine swapping.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/testing/in_child.h"

namespace pellinor::testing {

// head, then n copies of item separated by commas, then tail: a JSON array of n
// items when head opens it and tail closes it.
inline std::string Repeated(std::string_view head, std::string_view item, size_t n,
                            std::string_view tail) {
  std::string out(head);
  out.reserve(head.size() + (item.size() + 1) * n + tail.size());
  for (size_t i = 0; i < n; i++) {
    if (i) out += ',';
    out += item;
  }
  out += tail;
  return out;
}

// The child may map this much beyond what it had when it started.
inline constexpr size_t kMemoryHeadroom = size_t(1) << 30;

// Runs f in a child limited to its present address space plus headroom (as
// prlimit --as would) and returns what f returned, or "<child failed>" when the
// child did not finish (out of memory included).
inline std::string UnderMemoryLimit(const std::function<std::string()>& f,
                                    size_t headroom = kMemoryHeadroom) {
  return InChild(
      [headroom] {
        unsigned long pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (!statm) return false;
        bool read = std::fscanf(statm, "%lu", &pages) == 1;
        std::fclose(statm);
        if (!read) return false;
        rlim_t cap = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + headroom;
        struct rlimit limit = {cap, cap};
        return ::setrlimit(RLIMIT_AS, &limit) == 0;
      },
      f);
}

}  // namespace pellinor::testing
