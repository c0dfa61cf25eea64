// Shard names: MakeHashID names one of `modulus` tables after the CRC-24Q
// (the checksum of RTCM 3) of a key; the session tables of NTRIP sessions are
// one table a month and twenty shard tables beside it, named here.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/time_value.h"

namespace gnss {

// CRC-24Q of the bytes: polynomial 0x1864CFB, initial 0, no reflection, no final XOR.
uint32_t Crc24Q(std::string_view bytes);

// prefix followed by Crc24Q(key) modulo modulus in decimal with at least
// width digits, zero-padded ("%s%.<width>d"; width 0 and remainder 0 give the
// prefix alone). A modulus below 1 is a programming fault.
std::string MakeHashID(std::string_view prefix, std::string_view key, int width, int64_t modulus);

inline constexpr int kSessionShards = 20;  // shard tables of each monthly session table

// The monthly session table: "frontend_session_", the year in four digits
// and the month in two ("frontend_session_202612"). A year outside 0..9999
// or a month outside 1..12 is a programming fault.
std::string SessionTableName(int year, int month);
// The monthly session table of t's year and month in t's own zone (for the
// local month, a local time such as Time::Now()).
std::string SessionTableName(const Time& t);
// A shard table of a monthly session table: its name, "_" and the shard in
// two digits, "00" to "19". A shard outside 0..19 is a programming fault.
std::string SessionShardName(std::string_view month_table, int shard);
// The shard table that holds an NTRIP account's sessions: the shard is the
// CRC-24Q of the account name modulo 20, the same month after month.
std::string SessionShardNameOf(std::string_view month_table, std::string_view account);

}  // namespace gnss
