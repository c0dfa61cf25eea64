#include "foundation/zone_rule.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

namespace gnss {
namespace {

constexpr size_t kHeaderSize = 44;
// Beyond this the C library cannot break the instant down into a year and
// answers by a rule of its own; such instants are left to it.
constexpr int64_t kCalendarLimit = int64_t{1} << 40;

uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int64_t Be64(const unsigned char* p) {
  return static_cast<int64_t>((uint64_t{Be32(p)} << 32) | uint64_t{Be32(p + 4)});
}

struct Counts {
  uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

bool ReadHeader(std::string_view data, size_t at, Counts* c, char* version) {
  if (data.size() < at + kHeaderSize || data.substr(at, 4) != "TZif") return false;
  *version = data[at + 4];
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at + 20);
  c->isut = Be32(p);
  c->isstd = Be32(p + 4);
  c->leap = Be32(p + 8);
  c->time = Be32(p + 12);
  c->type = Be32(p + 16);
  c->chars = Be32(p + 20);
  return true;
}

size_t BlockSize(const Counts& c, size_t time_width) {
  return c.time * time_width + c.time + c.type * 6 + c.chars + c.leap * (time_width + 4) + c.isstd + c.isut;
}

// The C library's reading of a rule text without daylight saving: a name
// (three or more letters, or any text in angle brackets) and an offset
// "[+|-]hh[:mm[:ss]]" west of UTC. False for anything else.
bool ParseFixedFooter(std::string_view s, int32_t* east) {
  size_t i = 0;
  if (!s.empty() && s[0] == '<') {
    i = 1;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z') ||
                            (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    if (i == s.size() || s[i] != '>' || i < 4) return false;
    ++i;
  } else {
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
    if (i < 3) return false;
  }
  int sign = -1;  // the text counts hours west
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    sign = s[i] == '-' ? 1 : -1;
    ++i;
  }
  int parts[3] = {0, 0, 0};
  const int limits[3] = {24, 59, 59};
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i == s.size()) break;
      if (s[i] != ':') return false;
      ++i;
    }
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 2) parts[k] = parts[k] * 10 + (s[i++] - '0');
    if (i == start || parts[k] > limits[k]) return false;
  }
  if (i != s.size()) return false;
  *east = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

}  // namespace

std::string ZoneRule::FileForTz(const char* tz) {
  if (tz == nullptr) return "/etc/localtime";
  std::string name = *tz == '\0' ? "Universal" : tz;
  if (name[0] == ':') name.erase(0, 1);
  if (name.empty()) return "";
  if (name[0] == '/') return name;
  const char* dir = std::getenv("TZDIR");
  std::string base = dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
  return base + "/" + name;
}

std::unique_ptr<ZoneRule> ZoneRule::FromFile(const std::string& path) {
  if (path.empty()) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() > (size_t{1} << 20)) return nullptr;

  Counts c1;
  char version = 0;
  if (!ReadHeader(data, 0, &c1, &version) || version < '2') return nullptr;
  size_t at = kHeaderSize + BlockSize(c1, 4);
  Counts c;
  if (!ReadHeader(data, at, &c, &version)) return nullptr;
  at += kHeaderSize;
  if (data.size() < at + BlockSize(c, 8) || c.type == 0 || c.type > 256 || c.leap != 0) return nullptr;

  auto rule = std::unique_ptr<ZoneRule>(new ZoneRule());
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
  rule->transitions_.reserve(c.time);
  for (uint32_t i = 0; i < c.time; ++i, p += 8) rule->transitions_.push_back(Be64(p));
  for (uint32_t i = 0; i < c.time; ++i, ++p) {
    if (*p >= c.type) return nullptr;
    rule->transition_types_.push_back(*p);
  }
  for (uint32_t i = 0; i < c.type; ++i, p += 6) {
    rule->types_.push_back(Type{static_cast<int32_t>(Be32(p)), p[4] != 0});
  }
  if (!std::is_sorted(rule->transitions_.begin(), rule->transitions_.end())) return nullptr;
  // Before the first transition (or with none) the C library takes the
  // first standard-time type, or the first type when all are daylight time.
  auto standard = std::find_if(rule->types_.begin(), rule->types_.end(), [](const Type& t) { return !t.dst; });
  rule->first_type_ = standard == rule->types_.end() ? 0 : static_cast<int>(standard - rule->types_.begin());

  // The footer: "\n" rule text "\n", used after the last transition.
  size_t footer = at + BlockSize(c, 8);
  if (footer < data.size() && data[footer] == '\n') {
    size_t end = data.find('\n', footer + 1);
    std::string_view text =
        std::string_view(data).substr(footer + 1, end == std::string::npos ? std::string::npos : end - footer - 1);
    if (!text.empty()) {
      rule->has_footer_ = true;
      rule->footer_fixed_ = ParseFixedFooter(text, &rule->footer_offset_);
    }
  }
  return rule;
}

bool ZoneRule::OffsetAt(int64_t t, int* offset) const {
  if (t > kCalendarLimit || t < -kCalendarLimit) return false;
  if (transitions_.empty() || t < transitions_.front()) {
    *offset = types_[first_type_].offset;
    return true;
  }
  if (t >= transitions_.back()) {
    if (!has_footer_) {
      *offset = types_[transition_types_.back()].offset;
      return true;
    }
    if (!footer_fixed_) return false;
    *offset = footer_offset_;
    return true;
  }
  // The last transition at or before t decides.
  auto after = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  *offset = types_[transition_types_[static_cast<size_t>(after - transitions_.begin()) - 1]].offset;
  return true;
}

}  // namespace gnss
