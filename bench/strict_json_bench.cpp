// strict_json_bench: the strict reader next to a plain nlohmann::json::parse of the same
// text, in one process. For one object of 80,000 members (under the data files' 1 MiB
// limit) and one of 16 MiB (the largest answer the Engine may send) it prints the median
// of several runs of each and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kv/strict_json.h"

namespace {

using clock_type = std::chrono::steady_clock;

// {"k00000":0,"k00001":0,...} with `members` members: 11 bytes a member, as short as
// distinct keys get, so that the most members fit in a given size.
std::string object_text(std::size_t members) {
  const int digits = members <= 100000 ? 5 : 7;
  std::string s = "{";
  char buf[64];
  for (std::size_t i = 0; i < members; ++i) {
    int n = std::snprintf(buf, sizeof buf, "%s\"k%0*zu\":0", i ? "," : "", digits, i);
    s.append(buf, static_cast<std::size_t>(n));
  }
  s += "}";
  return s;
}

std::size_t members_for_bytes(std::size_t bytes) {
  return bytes / 13;  // "k0000000":0,
}

template <class F>
double median_ms(int runs, F f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    auto t = clock_type::now();
    f();
    v.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t).count());
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void row(const char* label, std::size_t members, int runs) {
  const std::string text = object_text(members);
  double plain = median_ms(runs, [&] {
    auto j = nlohmann::json::parse(text);
    if (j.size() != members) std::abort();
  });
  double strict = median_ms(runs, [&] {
    auto j = kv::parse_strict_json(text);
    if (!j || j->size() != members) std::abort();
  });
  std::printf("%-16s %9zu %11zu %10.1f %10.1f %6.2fx\n", label, members, text.size(), plain, strict, strict / plain);
}

}  // namespace

int main() {
  std::printf("%-16s %9s %11s %10s %10s %7s\n", "object", "members", "bytes", "plain ms", "strict ms", "ratio");
  row("80,000 members", 80000, 7);
  row("16 MiB", members_for_bytes(16u << 20), 3);
  return 0;
}
