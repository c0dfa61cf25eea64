#include "accounts/fees.h"

#include <gtest/gtest.h>

#include <string>

namespace gnss {
namespace {

TEST(FeesRule, OnlyPlainNonNegativeAmountsWithAtMostTwoDecimals) {
  struct Case {
    std::string fees;
    bool valid;
  } cases[] = {
      {"0", true},       {"30", true},         {"12.5", true},          {"12.50", true},
      {"007", true},     {"9999999999", true}, {"9999999999.99", true}, {"-1", false},
      {"-30", false},    {"+5", false},        {"abc", false},          {"1e308", false},
      {"12.345", false}, {"12.", false},       {".5", false},           {"", false},
      {" 5", false},     {"5 ", false},        {"1,5", false},          {"10000000000", false},
      {"0x10", false},   {"NaN", false},       {"1.2.3", false},        {std::string("5\0", 2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidFees(c.fees), c.valid) << c.fees;
}

}  // namespace
}  // namespace gnss
