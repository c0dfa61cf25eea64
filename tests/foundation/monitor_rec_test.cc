#include "foundation/monitor_rec.h"

#include <gtest/gtest.h>

namespace gnss {
namespace {

TEST(MonitorRecTest, CountRateOverEachPeriod) {
  auto rec = NewMonitorSpeedNTimeRec("pop");
  rec->Delta(1500);
  rec->Calcu(0);  // only the starting point
  EXPECT_EQ(rec->LastSpeed.load(), 0);
  EXPECT_EQ(rec->LastN.load(), 1500);

  rec->Delta(20);
  rec->Calcu(6);  // 20 / 6 = 3.33, truncated
  EXPECT_EQ(rec->SpeedIO(), "3(s) 1520");

  rec->Calcu(0);  // a zero period keeps the rate
  EXPECT_EQ(rec->SpeedIO(), "3(s) 1520");
  rec->Calcu(5);  // nothing new
  EXPECT_EQ(rec->SpeedIO(), "0(s) 1520");

  rec->Delta(-7);
  rec->Calcu(2);  // toward zero for negative rates
  EXPECT_EQ(rec->LastSpeed.load(), -3);
}

TEST(MonitorRecTest, SizeRateAndItsCalculationText) {
  auto rec = NewMonitorSpeedSizeRec("ws");
  rec->Delta(100);
  rec->Delta(50);
  rec->Calcu(0);
  EXPECT_EQ(rec->LastN.load(), 2);
  EXPECT_EQ(rec->LastSize.load(), 150);
  EXPECT_EQ(rec->LastSpeedCalcuInfo(), "");

  for (int i = 0; i < 3; ++i) rec->Delta(1000);
  rec->Calcu(2);
  EXPECT_EQ(rec->LastSpeedN.load(), 1);
  EXPECT_EQ(rec->LastSpeedSize.load(), 1500);
  EXPECT_EQ(rec->LastSpeedCalcuInfo(), "n 3, size:3000 sec: 2.00");

  rec->Calcu(1);  // no events: both rates drop to zero, the text stays
  EXPECT_EQ(rec->LastSpeedN.load(), 0);
  EXPECT_EQ(rec->LastSpeedSize.load(), 0);
  EXPECT_EQ(rec->LastSpeedCalcuInfo(), "n 3, size:3000 sec: 2.00");
}

}  // namespace
}  // namespace gnss
