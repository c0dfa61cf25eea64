// Shard names: MakeHashID names one of `modulus` tables after the CRC-24Q
// (the checksum of RTCM 3) of a key. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gnss {

// CRC-24Q of the bytes: polynomial 0x1864CFB, initial 0, no reflection, no final XOR.
uint32_t Crc24Q(std::string_view bytes);

// prefix followed by Crc24Q(key) modulo modulus in decimal with at least
// width digits, zero-padded ("%s%.<width>d"; width 0 and remainder 0 give the
// prefix alone). A modulus below 1 is a programming fault.
std::string MakeHashID(std::string_view prefix, std::string_view key, int width, int64_t modulus);

}  // namespace gnss
