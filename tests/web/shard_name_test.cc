#include "web/shard_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace gnss {
namespace {

TEST(MakeHashID, NamesShardsByTheCrc24QOfTheKey) {
  EXPECT_EQ(Crc24Q("123456789"), 0xCDE703u);
  EXPECT_EQ(Crc24Q(""), 0u);
  struct Case {
    std::string prefix, key;
    int width;
    int64_t modulus;
    std::string want;
  };
  const Case cases[] = {
      {"frontend_session_202612_", "123456789", 2, 20, "frontend_session_202612_19"},
      {"frontend_session_202612_", "", 2, 20, "frontend_session_202612_00"},
      {"p", "", 0, 20, "p"},          // width 0 and remainder 0: the prefix alone
      {"p", "k152", 2, 200, "p07"},   // CRC 0x9FE72F
      {"p", "k317", 2, 200, "p123"},  // CRC 0x1663BB: wider than the width
      {"p", "123456789", 8, 0x1000000, "p13494019"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MakeHashID(c.prefix, c.key, c.width, c.modulus), c.want);
  }
}

}  // namespace
}  // namespace gnss
