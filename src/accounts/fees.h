// The fees a customer reports for an opening or a renewal: what counts as
// an amount, and whether it is the price the operator sets for the package.
// They are stored as sent and renewals add them to the account's running
// total, so only plain amounts may pass. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/app_config.h"

namespace gnss {

// Whole units before the point at most: ten digits keep any running total
// far inside what the database adds exactly and what the columns hold.
inline constexpr size_t kFeesMaxWholeDigits = 10;

// True for a non-negative decimal amount: one to ten digits, optionally a
// point and one or two more ("30", "0", "12.5", "12.50"). Signs, exponents,
// blanks, a bare point and anything else are no amount.
bool ValidFees(std::string_view fees);

// The amount in hundredths ("30" 3000, "12.5" 1250); none for a text that
// ValidFees refuses.
std::optional<int64_t> FeesCents(std::string_view fees);

// The place of a package index "0" to "8" in the package label table; none
// for any other text.
std::optional<size_t> PackageIndex(std::string_view index);

// Whether the fees are the price set for the package at `index` (its exact
// text as key), compared as amounts: "30" and "30.00" pay a price of "30".
// False for an index without a price, for a price that is no plain amount
// and for fees that are none.
bool FeesArePackagePrice(const PackagePrices& prices, std::string_view index, std::string_view fees);

// Whether an opening or a renewal pays for the package at `index`: the fees
// are its price (FeesArePackagePrice) and the label is its label ("1天" ...
// "5年"), the one its bill names. An activation reads the days from the
// label alone, so a cheap index must not come with the label of a dear one.
bool PaysForPackage(const PackagePrices& prices, std::string_view index, std::string_view fees, std::string_view label);

// What of the prices can never be paid, one line each: an index that names
// no package ("0" to "8") and a price that is no plain amount. Empty when
// no prices are set.
std::vector<std::string> UnpayablePackagePrices(const PackagePrices& prices);

}  // namespace gnss
