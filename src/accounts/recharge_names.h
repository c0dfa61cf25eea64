// The pure rules of account opening: the numbering of account names after
// a prefix, the reading of the request's number texts and the validity
// period of a package index. No state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gnss {

// Most accounts one opening request may create.
inline constexpr int64_t kMaxAccountsPerOpening = 1000;

// The decimal text of n, padded with zeros to three digits ("005", "042",
// "100", "1234").
std::string add000(int64_t n);

// A text as a decimal whole number (an optional sign, then digits only);
// 0 for anything else, and for a number beyond the 64-bit range.
int64_t WholeNumberOrZero(std::string_view text);

// The hours of the package index "0" to "8" (1 to 1825 days); 0 for any
// other text.
int64_t OpeningPeriodHours(std::string_view index);

// The LIKE pattern of the names that begin with the prefix, with "!" as
// the escape character, so "%" and "_" of a prefix match only themselves.
std::string PrefixLikePattern(std::string_view prefix);

// The number of a name whose rest after the prefix is `rest`: the value of
// an all-digit rest; 0 for an empty rest, one with other characters, and
// one too large to count on from.
int64_t NumberOfRest(std::string_view rest);

// The last number of a prefix is the greatest NumberOfRest over the names
// that begin with it; none when no name does.
using LastNumber = std::optional<int64_t>;

// Single opening: the prefix alone when it has no last number, else the
// prefix and last + 1 without padding.
std::string SingleAccountName(std::string_view prefix, LastNumber last);
// Batch opening of `count` names: the prefix and add000 of last + 1 (or of
// 1) on; none for a count of 0 or less.
std::vector<std::string> BatchAccountNames(std::string_view prefix, LastNumber last, int64_t count);
// The suggested next name: the prefix and add000 of last + 1, or "001".
std::string SuggestedAccountName(std::string_view prefix, LastNumber last);

}  // namespace gnss
