/*
 * Checks how fees given as decimal text are accepted, turned into whole cents and matched against
 * the price of a package. The second test asks one price table with many pairs of index and fee,
 * then adds an entry under an index that is no package and checks which prices are reported as
 * unpayable.
 */
#include "accounts/fees.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gnss {
namespace {

// The largest amount accepted is 9999999999.99; 10000000000 is refused. The last case gives its
// length because a plain literal would end at the zero byte and become a valid "5".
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

// Prices and fees meet as amounts, never as texts; only an index that has
// a price, and a price that is an amount, can be paid.
TEST(FeesRule, ThePriceOfAPackageIsPaidByItsAmountInAnySpelling) {
  EXPECT_EQ(FeesCents("30"), 3000);
  EXPECT_EQ(FeesCents("12.5"), 1250);
  EXPECT_EQ(FeesCents("0.05"), 5);
  EXPECT_EQ(FeesCents("9999999999.99"), 999999999999);
  EXPECT_EQ(FeesCents("-1"), std::nullopt);
  EXPECT_EQ(FeesCents(""), std::nullopt);

  PackagePrices prices;
  prices.set = true;
  // The prices under 5 and 3 are no amounts, so even a fee with the identical text does not pay
  // them; index 1 has no price at all.
  prices.fees = {{"0", "2"}, {"2", "30"}, {"8", "1500.00"}, {"5", "abc"}, {"3", ""}};
  struct Case {
    std::string index, fees;
    bool pays;
  } cases[] = {
      {"2", "30", true},   {"2", "30.00", true},  {"2", "030", true},    {"8", "1500", true}, {"0", "2.0", true},
      {"2", "0", false},   {"2", "29.99", false}, {"2", "30.01", false}, {"2", "", false},    {"2", "-30", false},
      {"2", "3e1", false}, {"1", "10", false},    {"5", "abc", false},   {"3", "", false},    {"02", "30", false},
      {"2 ", "30", false}, {"", "30", false},     {"9", "30", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FeesArePackagePrice(prices, c.index, c.fees), c.pays) << c.index << "=" << c.fees;

  EXPECT_EQ(PackageIndex("0"), 0u);
  EXPECT_EQ(PackageIndex("8"), 8u);
  for (const std::string index : {"9", "", "01", " 1", "a"}) EXPECT_EQ(PackageIndex(index), std::nullopt) << index;

  // What can never be paid is named for the operator; nothing without prices.
  prices.fees["9"] = "30";
  // The reports come in the order 3, 5, 9: an empty price, the price abc, and a proper price under
  // an index beyond the last package, 8.
  const std::vector<std::string> lines = UnpayablePackagePrices(prices);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("3"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("abc"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("9"), std::string::npos) << lines[2];
  EXPECT_TRUE(UnpayablePackagePrices(PackagePrices{}).empty());
}

}  // namespace
}  // namespace gnss
