// The SQL literal rule: whatever the value, its literal is one token of the
// statement. A quoted literal, read the way MariaDB reads it (backslash
// escapes on, the default), must end at its last byte and stand for exactly
// the text it was made from, so no input closes its quotes early; the bare
// forms are NULL or a number. Input: the first byte picks the value's kind,
// the rest is its bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "data/sql_literal.h"
#include "foundation/any_value.h"
#include "foundation/time_value.h"
#include "fuzz_check.h"

namespace gnss {
namespace {

using fuzz::Check;

// The text a quoted literal stands for, as the server's lexer reads it; false
// when the literal is not one quoted token.
bool ReadQuoted(std::string_view lit, std::string& text) {
  if (lit.size() < 2 || lit.front() != '\'') return false;
  size_t i = 1;
  while (i < lit.size()) {
    char c = lit[i];
    if (c == '\\') {
      if (i + 1 >= lit.size()) return false;
      switch (char e = lit[i + 1]) {
        case '0':
          text += '\0';
          break;
        case 'b':
          text += '\b';
          break;
        case 'n':
          text += '\n';
          break;
        case 'r':
          text += '\r';
          break;
        case 't':
          text += '\t';
          break;
        case 'Z':
          text += '\x1a';
          break;
        case '%':
          text += "\\%";
          break;
        case '_':
          text += "\\_";
          break;
        default:
          text += e;
      }
      i += 2;
    } else if (c == '\'') {
      if (i + 1 < lit.size() && lit[i + 1] == '\'') {
        text += '\'';
        i += 2;
      } else {
        return i + 1 == lit.size();  // the closing quote must be the last byte
      }
    } else {
      text += c;
      ++i;
    }
  }
  return false;  // never closed
}

bool BareNumber(std::string_view lit, bool fraction) {
  size_t i = lit.starts_with('-') ? 1 : 0;
  size_t digits = 0, points = 0;
  for (; i < lit.size(); ++i) {
    if (lit[i] >= '0' && lit[i] <= '9') {
      ++digits;
    } else if (lit[i] == '.' && fraction) {
      ++points;
    } else {
      return false;
    }
  }
  return digits > 0 && points <= 1;
}

void CheckQuoted(const std::string& lit, std::string_view expected) {
  std::string text;
  Check(ReadQuoted(lit, text), "a literal that is not one quoted token", lit);
  Check(text == expected, "a literal that stands for another text", lit);
}

class Blob : public ValueObject {
 public:
  explicit Blob(std::string text) : text_(std::move(text)) {}
  std::string TextForm() const override { return text_; }

 private:
  std::string text_;
};

template <class T>
T Take(std::string_view bytes) {
  T v{};
  std::memcpy(&v, bytes.data(), std::min(sizeof v, bytes.size()));
  return v;
}

}  // namespace
}  // namespace gnss

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gnss;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      CheckQuoted(ToSQLVal(AnyValue(std::string(rest))), rest);
      break;
    case 1:
      CheckQuoted(ToSQLVal(AnyValue(Bytes{std::string(rest)})), rest);
      break;
    case 2:
      CheckQuoted(ToSQLVal(AnyValue(Error(std::string(rest)))), rest);
      break;
    case 3:
      CheckQuoted(ToSQLVal(AnyValue(std::make_shared<Blob>(std::string(rest)))), rest);
      break;
    case 4: {
      const int64_t v = Take<int64_t>(rest);
      const std::string lit = ToSQLVal(AnyValue(v));
      fuzz::Check(lit == std::to_string(v), "a 64-bit integer literal", lit);
      fuzz::Check(ToSQLVal(AnyValue(static_cast<int8_t>(v))) == std::to_string(static_cast<int8_t>(v)),
                  "an 8-bit integer literal");
      CheckQuoted(ToSQLVal(AnyValue(static_cast<int32_t>(v))), std::to_string(static_cast<int32_t>(v)));
      CheckQuoted(ToSQLVal(AnyValue(static_cast<int16_t>(v))), std::to_string(static_cast<int16_t>(v)));
      CheckQuoted(ToSQLVal(AnyValue(static_cast<uint64_t>(v))), std::to_string(static_cast<uint64_t>(v)));
      break;
    }
    case 5: {
      const double v = Take<double>(rest);
      const std::string lit = ToSQLVal(AnyValue(v));
      fuzz::Check(std::isfinite(v) ? BareNumber(lit, true) : lit == "NULL", "a float literal", lit);
      const std::string lit32 = ToSQLVal(AnyValue(static_cast<float>(v)));
      fuzz::Check(BareNumber(lit32, true) || lit32 == "NULL", "a 32-bit float literal", lit32);
      break;
    }
    case 6: {
      // Instants of the years 1 to 9999, whose seconds form has four year digits.
      constexpr int64_t kFirst = -62'135'596'800, kLast = 253'402'300'799;
      const int64_t secs = kFirst + static_cast<int64_t>(Take<uint64_t>(rest) % static_cast<uint64_t>(kLast - kFirst));
      const Time t = Time::FromUnix(secs, 0, data[1 % size] & 1 ? Zone::Utc() : Zone::Local());
      const std::string lit = ToSQLVal(AnyValue(t));
      std::string text;
      fuzz::Check(ReadQuoted(lit, text) && text.find_first_of("'\\") == std::string::npos, "a time literal", lit);
      break;
    }
    case 7:
      fuzz::Check(ToSQLVal(AnyValue(rest.size() % 2 == 0)) == (rest.size() % 2 == 0 ? "1" : "0"), "a bool literal");
      break;
    default:
      fuzz::Check(ToSQLVal(AnyValue()) == "NULL", "the literal of none");
      break;
  }
  return 0;
}
