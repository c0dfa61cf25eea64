/*
 * Names the monthly session tables and their shards. The account's CRC-24Q modulo the shard count
 * picks the shard, so an account stays in one shard within a month's table. Nothing here keeps
 * state, and a month or shard out of range panics.
 */
#include "web/shard_name.h"

#include <array>

#include "foundation/format.h"
#include "foundation/panic.h"

namespace gnss {
namespace {

constexpr uint32_t kCrc24QPoly = 0x1864CFB;

constexpr std::array<uint32_t, 256> MakeCrc24QTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 16;
    for (int bit = 0; bit < 8; ++bit) {
      crc <<= 1;
      // The polynomial has bit 24 set, so the XOR also clears the bit just shifted out; entry 1
      // ends as 0x864CFB.
      if (crc & 0x1000000) crc ^= kCrc24QPoly;
    }
    table[i] = crc & 0xFFFFFF;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrc24QTable = MakeCrc24QTable();

}  // namespace

uint32_t Crc24Q(std::string_view bytes) {
  uint32_t c = 0;
  for (unsigned char b : bytes) c = ((c << 8) & 0xFFFFFF) ^ kCrc24QTable[((c >> 16) ^ b) & 0xFF];
  return c;
}

std::string MakeHashID(std::string_view prefix, std::string_view key, int width, int64_t modulus) {
  if (modulus < 1) Panic("MakeHashID: modulus must be at least 1");
  // The CRC is below 2^24, so the remainder is never negative; an empty key gives 0.
  int64_t r = static_cast<int64_t>(Crc24Q(key)) % modulus;
  std::string format = "%s%." + std::to_string(width < 0 ? 0 : width) + "d";
  return Sprintf(format, prefix, r);
}

std::string SessionTableName(int year, int month) {
  if (year < 0 || year > 9999 || month < 1 || month > 12) {
    Panic(Sprintf("SessionTableName: no month %d-%d", static_cast<int64_t>(year), static_cast<int64_t>(month)));
  }
  return Sprintf("frontend_session_%04d%02d", static_cast<int64_t>(year), static_cast<int64_t>(month));
}

std::string SessionTableName(const Time& t) {
  const CivilTime c = t.Civil();
  return SessionTableName(c.year, c.month);
}

std::string SessionShardName(std::string_view month_table, int shard) {
  if (shard < 0 || shard >= kSessionShards) {
    Panic(Sprintf("SessionShardName: no shard %d", static_cast<int64_t>(shard)));
  }
  return Sprintf("%s_%02d", month_table, static_cast<int64_t>(shard));
}

// Must spell names as SessionShardName does: remainder 7 ends in "_07" in both. Another
// kSessionShards would send accounts to different tables.
std::string SessionShardNameOf(std::string_view month_table, std::string_view account) {
  return MakeHashID(std::string(month_table) + "_", account, 2, kSessionShards);
}

}  // namespace gnss
