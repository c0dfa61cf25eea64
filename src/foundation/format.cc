/*
 * Turns a format text and a list of AnyValue arguments into output by appending to one string.
 * AppendFormatValues walks the format, fills a Spec with flags, width and precision, and hands it
 * with the next argument to FormatOne, which chooses the text by the value's kind. The integer,
 * float and text helpers build a body, and Pad then brings it to the width. Misuse is not returned
 * as an error but shows up in the output as a %! note. AppendValueText gives the plain form
 * without a Spec; it and FormatOne call each other, so a kind has to be finished in one of the
 * two.
 */
#include "foundation/format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "foundation/utf8.h"

namespace gnss {
namespace {

// A width or precision of -1 means not given, which differs from 0: "%.0f" has precision 0, while
// "%f" has -1 and falls back to six decimals.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int precision = -1;
};

// Width counts characters, not bytes: UTF-8 continuation bytes are left out, so "é" with width 3
// gets two blanks. A body that already fills the width is not cut. The minus flag is tested before
// the zero flag, so zeros never land on the right. Callers pass zero_ok as false where leading
// zeros would spoil the text, as with "true".
void Pad(std::string& out, std::string_view body, const Spec& spec, bool zero_ok) {
  size_t runes = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) ++runes;
  }
  if (spec.width < 0 || runes >= static_cast<size_t>(spec.width)) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(spec.width) - runes;
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && zero_ok) {
    // Zeros go after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // For "-7" and width 4 these steps write "-", then "00", then "7".
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// The body with the sign and the base prefix in front. (Built whole: GCC 12
// at -O3 warns falsely, -Wrestrict, about std::string::insert at 0.)
std::string Prefixed(std::string_view sign, std::string_view base_prefix, const std::string& body) {
  std::string out;
  out.reserve(sign.size() + base_prefix.size() + body.size());
  out.append(sign).append(base_prefix).append(body);
  return out;
}

// Sign and magnitude come separately, so int64 and uint64 share one path. Zeros for the precision
// go in before prefix and sign, which therefore do not count toward it: -5 with precision 3 gives
// "-005".
std::string IntegerText(bool negative, uint64_t magnitude, int base, bool upper, const Spec& spec) {
  // Base 2 is the longest case with 64 digits, so to_chars cannot run out of room here.
  char digits[72];
  auto res = std::to_chars(digits, digits + sizeof(digits), magnitude, base);
  std::string body(digits, res.ptr);
  if (upper) {
    for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (spec.precision >= 0 && body.size() < static_cast<size_t>(spec.precision)) {
    body.insert(0, static_cast<size_t>(spec.precision) - body.size(), '0');
  }
  // With an explicit precision of 0 the value zero has no digits at all; only a sign, a prefix or
  // padding can remain.
  if (spec.precision == 0 && magnitude == 0) body.clear();
  std::string_view base_prefix;
  if (spec.sharp) {
    if (base == 16) base_prefix = upper ? "0X" : "0x";
    // A leading zero already marks octal, so one added by the precision is not doubled: 8 with
    // "%#.4o" stays "0010".
    if (base == 8 && (body.empty() || body[0] != '0')) base_prefix = "0";
    if (base == 2) base_prefix = "0b";
  }
  // Minus wins over the plus flag, and plus over the blank flag, so at most one sign character is
  // written.
  std::string_view sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  return Prefixed(sign, base_prefix, body);
}

std::string FixedText(double v, int precision, char style) {
  // The largest double has 309 digits before the point, so a sign, the point and 201 decimals
  // still fit.
  char buf[512];
  std::chars_format f = std::chars_format::fixed;
  if (style == 'e' || style == 'E') f = std::chars_format::scientific;
  if (style == 'g' || style == 'G') f = std::chars_format::general;
  auto res = std::to_chars(buf, buf + sizeof(buf), v, f, precision);
  if (res.ec != std::errc()) {
    std::snprintf(buf, sizeof(buf), "%.*f", precision, v);
    return buf;
  }
  std::string s(buf, res.ptr);
  if (style == 'E' || style == 'G') {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string NonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

void FormatFloat(std::string& out, const AnyValue& value, char verb, const Spec& spec) {
  double v = value.AsDouble();
  std::string body;
  if (!std::isfinite(v)) {
    body = NonFiniteText(v);
    // The plus of infinity stays only under the plus flag, while "-Inf" keeps its minus. Zero
    // padding is off below, as Pad would otherwise write "00Inf".
    if (body == "+Inf" && !spec.plus) body = "Inf";
    Pad(out, body, spec, false);
    return;
  }
  bool f32 = value.kind() == ValueKind::kFloat32;
  switch (verb) {
    case 'v':
    case 'g':
    case 'G':
      // Without a precision the shortest digits are used, and f32 decides what shortest means: a
      // float32 0.1 prints as 0.1, not as 0.10000000149011612.
      body = spec.precision >= 0 ? FixedText(v, spec.precision, verb == 'v' ? 'g' : verb) : ShortestFloatText(v, f32);
      if (verb == 'G') {
        for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      break;
    case 'e':
    case 'E':
      body = FixedText(v, spec.precision >= 0 ? spec.precision : 6, verb);
      break;
    default:  // f, F
      body = FixedText(v, spec.precision >= 0 ? spec.precision : 6, 'f');
      break;
  }
  // A negative number, -0 included, already carries its minus; only the others can take a plus or
  // a blank.
  if (body[0] != '-') body = Prefixed(spec.plus ? "+" : spec.space ? " " : "", "", body);
  Pad(out, body, spec, true);
}

// The note goes straight to out, so width and flags have no effect on it. A none value has no type
// to name and gives "%!d(<nil>)".
void BadVerb(std::string& out, char verb, const AnyValue& value) {
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  if (value.IsNone()) {
    out += "<nil>";
  } else {
    out.append(value.TypeName());
    out.push_back('=');
    AppendValueText(out, value);
  }
  out.push_back(')');
}

void FormatText(std::string& out, std::string_view text, char verb, const Spec& spec) {
  switch (verb) {
    case 'v':
    case 's': {
      // Precision limits characters, so the cut never falls inside a valid UTF-8 sequence: "%.2s"
      // of "héllo" keeps the three bytes of "hé". An invalid byte has length 0 and counts as one
      // character, which also keeps the loop moving.
      if (spec.precision >= 0) {
        size_t i = 0;
        int n = 0;
        while (i < text.size() && n < spec.precision) {
          uint32_t cp;
          size_t len = DecodeUtf8(text, i, &cp);
          i += len == 0 ? 1 : len;
          ++n;
        }
        text = text.substr(0, i);
      }
      Pad(out, text, spec, true);
      return;
    }
    case 'q':
      Pad(out, QuoteText(text), spec, false);
      return;
    case 'x':
    case 'X': {
      static const char* lower = "0123456789abcdef";
      static const char* upper = "0123456789ABCDEF";
      const char* digits = verb == 'x' ? lower : upper;
      std::string body;
      for (size_t i = 0; i < text.size(); ++i) {
        // The blank flag separates the bytes: "% x" of "abc" gives "61 62 63".
        if (spec.space && i > 0) body.push_back(' ');
        auto b = static_cast<unsigned char>(text[i]);
        body.push_back(digits[b >> 4]);
        body.push_back(digits[b & 15]);
      }
      Pad(out, body, spec, false);
      return;
    }
    default:
      BadVerb(out, verb, AnyValue(std::string(text)));
  }
}

void FormatOne(std::string& out, const AnyValue& value, char verb, const Spec& spec) {
  // Tested before the kind, so the type name can be asked of a none value too.
  if (verb == 'T') {
    Pad(out, value.TypeName(), spec, false);
    return;
  }
  switch (value.kind()) {
    case ValueKind::kNone:
      if (verb == 'v' || verb == 's') {
        Pad(out, "<nil>", spec, false);
      } else {
        BadVerb(out, verb, value);
      }
      return;
    case ValueKind::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(out, value.AsBool() ? "true" : "false", spec, false);
      } else {
        BadVerb(out, verb, value);
      }
      return;
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64: {
      bool negative = false;
      uint64_t magnitude;
      if (value.IsSignedInteger()) {
        int64_t s = value.AsSigned();
        negative = s < 0;
        // Negating after the cast to unsigned keeps the smallest int64 defined: it gives 2^63,
        // which the signed type cannot hold.
        magnitude = negative ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
      } else {
        magnitude = value.AsUnsigned();
      }
      switch (verb) {
        case 'v':
        case 'd':
          // A given precision turns zero padding off, so "%06.3d" of 7 is three blanks and "007".
          Pad(out, IntegerText(negative, magnitude, 10, false, spec), spec, spec.precision < 0);
          return;
        case 'x':
        case 'X':
          Pad(out, IntegerText(negative, magnitude, 16, verb == 'X', spec), spec, spec.precision < 0);
          return;
        case 'o':
          Pad(out, IntegerText(negative, magnitude, 8, false, spec), spec, spec.precision < 0);
          return;
        case 'b':
          Pad(out, IntegerText(negative, magnitude, 2, false, spec), spec, spec.precision < 0);
          return;
        case 'c': {
          std::string body;
          // The limit is one past the last code point. Without it the cast would drop the high
          // bits, and 0x100000041 would print as "A".
          AppendUtf8(body, negative ? 0xFFFD : static_cast<uint32_t>(std::min<uint64_t>(magnitude, 0x110000)));
          Pad(out, body, spec, false);
          return;
        }
        case 'q': {
          std::string body;
          AppendUtf8(body, negative ? 0xFFFD : static_cast<uint32_t>(std::min<uint64_t>(magnitude, 0x110000)));
          // QuoteText returns at least its two double quotes, so front and back exist and can be
          // swapped for single ones.
          std::string quoted = QuoteText(body);
          quoted.front() = '\'';
          quoted.back() = '\'';
          Pad(out, quoted, spec, false);
          return;
        }
        case 'U': {
          char buf[32];
          std::snprintf(buf, sizeof(buf), "U+%04llX", static_cast<unsigned long long>(magnitude));
          Pad(out, buf, spec, false);
          return;
        }
        default:
          BadVerb(out, verb, value);
          return;
      }
    }
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      if (verb == 'v' || verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' || verb == 'G') {
        FormatFloat(out, value, verb, spec);
      } else {
        BadVerb(out, verb, value);
      }
      return;
    case ValueKind::kText:
      FormatText(out, value.AsText(), verb, spec);
      return;
    case ValueKind::kBytes:
      // Here %v lists the bytes as decimal numbers, such as "[1 2 255]"; the other verbs treat
      // them as text.
      if (verb == 'v') {
        std::string body = "[";
        const std::string& data = value.AsBytes().data;
        for (size_t i = 0; i < data.size(); ++i) {
          if (i > 0) body.push_back(' ');
          body += std::to_string(static_cast<unsigned char>(data[i]));
        }
        body.push_back(']');
        Pad(out, body, spec, false);
      } else {
        FormatText(out, value.AsBytes().data, verb, spec);
      }
      return;
    case ValueKind::kTime:
    case ValueKind::kError:
    case ValueKind::kObject:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        // Width and precision apply to the finished default text. ValueText handles these three
        // kinds without coming back here, which keeps the two functions from recursing endlessly.
        FormatText(out, ValueText(value), verb, spec);
      } else {
        BadVerb(out, verb, value);
      }
      return;
  }
}

}  // namespace

// Lets to_chars find the shortest digits in scientific form and then places the point by hand.
// 1234.5 arrives as "1.2345e+03", becomes the digits "12345" with exp 3, and leaves with four
// digits before the point.
std::string ShortestFloatText(double value, bool is_float32) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buf[64];
  std::to_chars_result res =
      is_float32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(value), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out = negative ? "-" : "";
  // exp is the power of ten of the first digit: 1e21 gives "1e+21" and 0.00001 gives "1e-05".
  if (exp < -4 || exp >= 21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof(ebuf), "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 0.00123 has exp -3 and digits "123", so two zeros follow the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    // Zeros fill up to the units place: 1200 has digits "12" and exp 3, so two are added.
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return out;
}

void AppendValueText(std::string& out, const AnyValue& value) {
  switch (value.kind()) {
    case ValueKind::kNone:
      out += "<nil>";
      return;
    case ValueKind::kBool:
      out += value.AsBool() ? "true" : "false";
      return;
    case ValueKind::kText:
      out += value.AsText();
      return;
    case ValueKind::kTime:
      out += value.AsTime().String();
      return;
    case ValueKind::kError:
      out += value.AsError().message();
      return;
    case ValueKind::kObject:
      if (value.AsObject()) {
        out += value.AsObject()->TextForm();
      } else {
        out += "<nil>";
      }
      return;
    default:
      // Integers, floats and bytes end up here, and FormatOne finishes them for 'v' without
      // calling back. A new kind that calls ValueText there needs its own case above, or the calls
      // would never end.
      FormatOne(out, value, 'v', Spec{});
  }
}

std::string ValueText(const AnyValue& value) {
  std::string out;
  AppendValueText(out, value);
  return out;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t len = DecodeUtf8(text, i, &cp);
    // An invalid byte is written as \x and two hex digits, so the quoted text still shows its
    // exact value.
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\x%02x", cp);
          out += buf;
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029) {
          char buf[12];
          std::snprintf(buf, sizeof(buf), "\\u%04x", cp);
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string FormatValues(std::string_view format, std::span<const AnyValue> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  AppendFormatValues(out, format, args);
  return out;
}

void AppendFormatValues(std::string& out, std::string_view format, std::span<const AnyValue> args) {
  // Index of the next unused argument. Stars and verbs both advance it, and it can run past the
  // end when arguments are missing.
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '-') {
        spec.minus = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // A zero after a minus is ignored; a minus after a zero wins in Pad, so the order does not
        // matter.
        spec.zero = !spec.minus;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // Serves width and precision alike. Without digits the target keeps its value: the width stays
    // -1, and a lone "." leaves the precision at 0.
    auto read_number = [&](int* target) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (next < args.size() && args[next].IsInteger()) {
          int64_t v =
              args[next].IsSignedInteger() ? args[next].AsSigned() : static_cast<int64_t>(args[next].AsUnsigned());
          *target = static_cast<int>(std::clamp<int64_t>(v, -1000000, 1000000));
          // A star width of -5 means left alignment in five columns.
          if (*target < 0) {
            spec.minus = true;
            *target = -*target;
          }
        }
        // The star uses up its argument even when that is not an integer, so the verb takes the
        // one after it.
        ++next;
        return;
      }
      int v = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Capping after each digit keeps v * 10 far from int overflow, however long the number is.
        v = std::min(v * 10 + (format[i] - '0'), 1000000);
        any = true;
        ++i;
      }
      if (any) *target = v;
    };
    read_number(&spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = 0;
      read_number(&spec.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one whole character.
    uint32_t verb_cp;
    // The length covers a multi-byte verb, so parsing goes on behind the whole character and the
    // missing note shows it unbroken.
    size_t verb_len = DecodeUtf8(format, i, &verb_cp);
    if (verb_len == 0) verb_len = 1;
    char verb = format[i];
    i += verb_len;
    // Checked before the arguments, so "%%" takes none and works with an empty list.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.append(format.substr(i - verb_len, verb_len));
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, args[next++], verb, spec);
  }
  // Stands after the loop, so leftover values are reported even when the format ended without a
  // verb.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out.append(args[k].TypeName());
      out.push_back('=');
      AppendValueText(out, args[k]);
    }
    out.push_back(')');
  }
}

}  // namespace gnss
