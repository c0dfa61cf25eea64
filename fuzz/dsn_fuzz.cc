// The connection-string parser: a string that parses is written back, and
// the written string must parse into the same fields and write back as
// itself. The masked forms must parse into the same fields with the password
// "***".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/dsn.h"
#include "fuzz_check.h"

namespace gnss {
namespace {

using fuzz::Check;

bool SameFields(const DataSourceName& a, const DataSourceName& b, bool same_password) {
  return a.user == b.user && (!same_password || a.password == b.password) && a.has_password == b.has_password &&
         a.net == b.net && a.address == b.address && a.host == b.host && a.port == b.port && a.socket == b.socket &&
         a.database == b.database && a.params == b.params && a.charset == b.charset && a.parse_time == b.parse_time &&
         a.loc == b.loc && a.timeout == b.timeout && a.read_timeout == b.read_timeout &&
         a.write_timeout == b.write_timeout;
}

void CheckMasked(const DataSourceName& d, const std::string& masked, const std::string& from) {
  auto parsed = ParseDSN(masked);
  Check(parsed.ok(), "a masked string does not parse", from);
  Check(SameFields(d, parsed.value, false), "a masked string parses into other fields", from);
  if (d.has_password) Check(parsed.value.password == "***", "the mask does not hide the password", from);
}

}  // namespace
}  // namespace gnss

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gnss;
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)MaskDSN(input);  // must not fail on any text
  auto first = ParseDSN(input);
  if (!first.ok()) return 0;
  const std::string written = first.value.String();
  auto second = ParseDSN(written);
  fuzz::Check(second.ok(), "a written string does not parse", input + "\n  " + written);
  fuzz::Check(SameFields(first.value, second.value, true), "a written string parses into other fields",
              input + "\n  " + written);
  fuzz::Check(second.value.String() == written, "writing back is not stable", input + "\n  " + written);
  CheckMasked(first.value, first.value.Masked(), input);
  CheckMasked(first.value, MaskDSN(input), input);
  return 0;
}
