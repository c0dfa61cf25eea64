// What every fuzz target shares: a failed invariant prints what broke and
// aborts, so libFuzzer keeps the input that broke it. One thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace gnss::fuzz {

[[noreturn]] inline void Broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Broken(what, detail);
}

}  // namespace gnss::fuzz
