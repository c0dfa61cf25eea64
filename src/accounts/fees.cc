/*
 * Decides whether a reported fee is a plain amount and whether it pays for a package. ValidFees
 * checks the text, and FeesCents turns it into integer cents, so prices compare exactly.
 * PaysForPackage joins the checks of index, price and label; UnpayablePackagePrices applies the
 * same index and amount rules to the configured prices.
 */
#include "accounts/fees.h"

#include "accounts/terminal.h"

namespace gnss {
namespace {

size_t LeadingDigits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return n;
}

}  // namespace

std::optional<size_t> PackageIndex(std::string_view index) {
  if (index.size() != 1 || index[0] < '0' || index[0] > '9') return std::nullopt;
  const size_t at = static_cast<size_t>(index[0] - '0');
  // A digit alone is not enough: the label table must have an entry at that place.
  if (!PackageLabelAt(at)) return std::nullopt;
  return at;
}

bool ValidFees(std::string_view fees) {
  const size_t whole = LeadingDigits(fees);
  if (whole == 0 || whole > kFeesMaxWholeDigits) return false;
  std::string_view rest = fees.substr(whole);
  if (rest.empty()) return true;
  if (rest.front() != '.') return false;
  rest.remove_prefix(1);
  const size_t cents = LeadingDigits(rest);
  // At least one decimal refuses "12.", at most two refuse "12.555", and the size check refuses
  // text after the digits, as in "12.5x".
  return cents >= 1 && cents <= 2 && cents == rest.size();
}

std::optional<int64_t> FeesCents(std::string_view fees) {
  if (!ValidFees(fees)) return std::nullopt;
  // At most ten whole digits and two more: far inside int64.
  int64_t cents = 0;
  // -1 means no point seen yet, so whole digits are not counted as decimals.
  int decimals = -1;
  for (char c : fees) {
    if (c == '.') {
      decimals = 0;
      continue;
    }
    cents = cents * 10 + (c - '0');
    if (decimals >= 0) ++decimals;
  }
  // Pads to two decimals: "12.5" arrives as 125 with one decimal and is multiplied once to 1250,
  // "30" has none and is multiplied twice to 3000.
  for (int i = decimals < 0 ? 0 : decimals; i < 2; ++i) cents *= 10;
  return cents;
}

bool FeesArePackagePrice(const PackagePrices& prices, std::string_view index, std::string_view fees) {
  auto price = prices.fees.find(index);
  if (price == prices.fees.end()) return false;
  const std::optional<int64_t> want = FeesCents(price->second);
  const std::optional<int64_t> paid = FeesCents(fees);
  return want && paid && *want == *paid;
}

bool PaysForPackage(const PackagePrices& prices, std::string_view index, std::string_view fees,
                    std::string_view label) {
  const std::optional<size_t> package = PackageIndex(index);
  if (!package || !FeesArePackagePrice(prices, index, fees)) return false;
  return PackageLabelAt(*package) == label;
}

std::vector<std::string> UnpayablePackagePrices(const PackagePrices& prices) {
  std::vector<std::string> lines;
  if (!prices.set) return lines;
  for (const auto& [index, fee] : prices.fees) {
    if (!PackageIndex(index)) {
      lines.push_back("套餐下标" + index + "不是0到8的套餐");
    } else if (!FeesCents(fee)) {
      lines.push_back("套餐" + index + "的价格" + fee + "不是金额");
    }
  }
  return lines;
}

}  // namespace gnss
