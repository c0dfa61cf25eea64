#include "accounts/fees.h"

namespace gnss {
namespace {

size_t LeadingDigits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return n;
}

}  // namespace

bool ValidFees(std::string_view fees) {
  const size_t whole = LeadingDigits(fees);
  if (whole == 0 || whole > kFeesMaxWholeDigits) return false;
  std::string_view rest = fees.substr(whole);
  if (rest.empty()) return true;
  if (rest.front() != '.') return false;
  rest.remove_prefix(1);
  const size_t cents = LeadingDigits(rest);
  return cents >= 1 && cents <= 2 && cents == rest.size();
}

}  // namespace gnss
