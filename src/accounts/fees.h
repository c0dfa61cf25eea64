// The fees a customer reports for an opening or a renewal: what counts as
// an amount. They are stored as sent and renewals add them to the account's
// running total, so only plain amounts may pass. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace gnss {

// Whole units before the point at most: ten digits keep any running total
// far inside what the database adds exactly and what the columns hold.
inline constexpr size_t kFeesMaxWholeDigits = 10;

// True for a non-negative decimal amount: one to ten digits, optionally a
// point and one or two more ("30", "0", "12.5", "12.50"). Signs, exponents,
// blanks, a bare point and anything else are no amount.
bool ValidFees(std::string_view fees);

}  // namespace gnss
