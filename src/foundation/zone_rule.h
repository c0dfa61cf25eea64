// The offset rule of a compiled time-zone file (TZif, as under
// /usr/share/zoneinfo), read once so that the local zone's offset at an
// instant is found by a table search instead of a C library call, which
// takes a process-wide lock and, after the file's last transition, parses
// the zone's rule text again on every call. The answers are those the C
// library gives for the same file. Immutable once read: thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gnss {

class ZoneRule {
 public:
  // The file the C library reads for this value of TZ (null: TZ unset);
  // relative names are looked up under TZDIR or /usr/share/zoneinfo.
  static std::string FileForTz(const char* tz);
  // Null when the file cannot be read, is not a TZif file of version 2 or
  // later, or holds leap seconds.
  static std::unique_ptr<ZoneRule> FromFile(const std::string& path);

  // Seconds east of UTC at the Unix second `t`. False when the file leaves
  // the answer to a daylight-saving rule this reader does not evaluate
  // (instants after its last transition), or for instants far outside the
  // calendar: the caller then asks the C library.
  bool OffsetAt(int64_t t, int* offset) const;

 private:
  struct Type {
    int32_t offset = 0;
    bool dst = false;
  };

  std::vector<int64_t> transitions_;
  std::vector<uint8_t> transition_types_;
  std::vector<Type> types_;
  int first_type_ = 0;  // the type of instants before the first transition
  bool has_footer_ = false;
  bool footer_fixed_ = false;  // the footer names a standard offset only
  int32_t footer_offset_ = 0;
};

}  // namespace gnss
