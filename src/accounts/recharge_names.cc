/*
 * Builds account names by counting on from the highest number already used after a prefix, and
 * reads the number and package texts of a request. PrefixLikePattern selects the names,
 * NumberOfRest turns one name's remainder into a number, and the name functions add one to it.
 * Unusable text becomes 0, not an error.
 */
#include "accounts/recharge_names.h"

#include <charconv>

namespace gnss {
namespace {

// Numbers beyond this leave room for a whole batch after them.
constexpr int64_t kLargestCountedNumber = 999'999'999'999'999'999;

}  // namespace

std::string add000(int64_t n) {
  std::string digits = std::to_string(n);
  if (n < 10) return "00" + digits;
  if (n < 100) return "0" + digits;
  return digits;
}

int64_t WholeNumberOrZero(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so the plus is dropped by hand.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+-5" is no number.
    if (!text.empty() && text.front() == '-') return 0;
  }
  if (text.empty()) return 0;
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

int64_t OpeningPeriodHours(std::string_view index) {
  static constexpr int64_t kHours[] = {24, 168, 720, 2160, 4320, 8760, 17520, 26280, 43800};
  // The range test also guards the array, whose nine entries take subscripts 0 to 8.
  if (index.size() != 1 || index[0] < '0' || index[0] > '8') return 0;
  return kHours[index[0] - '0'];
}

std::string PrefixLikePattern(std::string_view prefix) {
  std::string pattern;
  pattern.reserve(prefix.size() + 2);
  for (char c : prefix) {
    // The escape character is escaped too: "a_b!" becomes "a!_b!!%".
    if (c == '!' || c == '%' || c == '_') pattern.push_back('!');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

int64_t NumberOfRest(std::string_view rest) {
  if (rest.empty()) return 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
  }
  while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The cap keeps last + 1 and a batch of 1000 after it within 64 bits.
  if (ec != std::errc() || value > kLargestCountedNumber) return 0;
  return value;
}

std::string SingleAccountName(std::string_view prefix, LastNumber last) {
  // None and 0 differ: with no name yet, "T" gives "T"; with only "T" itself taken, the last
  // number is 0 and the result is "T1".
  if (!last) return std::string(prefix);
  return std::string(prefix) + std::to_string(*last + 1);
}

std::vector<std::string> BatchAccountNames(std::string_view prefix, LastNumber last, int64_t count) {
  std::vector<std::string> names;
  if (count <= 0) return names;
  names.reserve(static_cast<size_t>(count));
  const int64_t first = last ? *last + 1 : 1;
  for (int64_t i = 0; i < count; ++i) names.push_back(std::string(prefix) + add000(first + i));
  return names;
}

std::string SuggestedAccountName(std::string_view prefix, LastNumber last) {
  return std::string(prefix) + add000(last ? *last + 1 : 1);
}

}  // namespace gnss
