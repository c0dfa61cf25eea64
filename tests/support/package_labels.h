// The nine package labels of the account pages, in the order of their
// renewal index (0 to 8), with the days each buys: written out once here for
// the label tests and the renewal tests, so the two cannot drift apart.
#pragma once

#include <array>
#include <string_view>

namespace gnss::testing {

struct PackageLabel {
  std::string_view label;
  int days;
};

inline constexpr std::array<PackageLabel, 9> kPackageLabels = {{
    {"1天", 1},
    {"7天", 7},
    {"1个月", 30},
    {"3个月", 90},
    {"6个月", 180},
    {"1年", 360},
    {"2年", 720},
    {"3年", 1080},
    {"5年", 1800},
}};

}  // namespace gnss::testing
