/*
 * Converts between bytes and Base64 text in the standard form, padded with "=", and the URL form,
 * written without padding. Encoding takes three bytes at a time and then the rest; decoding
 * gathers six bits per digit and gives nullopt for malformed text.
 */
#include "foundation/base64.h"

#include <cstdint>

namespace gnss {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int DigitValue(char c, Base64Form form) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool url = form == Base64Form::kUrl;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

// Adds to what out already holds. The bytes must not be a view into out, whose buffer may move as
// it grows.
void AppendBase64(std::string& out, std::string_view bytes, Base64Form form) {
  const std::string_view alphabet = form == Base64Form::kUrl ? kUrlAlphabet : kStandardAlphabet;
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, split into 19, 22, 5 and 46, which gives "TWFu".
    const uint32_t v = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The missing bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=", or "TQ" and
  // "TWE" in the URL form.
  uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
  if (rest == 2) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
  out.push_back(alphabet[v >> 18]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (form == Base64Form::kStandard) out.append(rest == 2 ? "=" : "==");
}

std::string Base64Encode(std::string_view bytes, Base64Form form) {
  std::string out;
  AppendBase64(out, bytes, form);
  return out;
}

// Empty text decodes to an empty string, not nullopt. In the URL form any "=" is refused, as
// DigitValue has no value for it.
std::optional<std::string> Base64Decode(std::string_view text, Base64Form form) {
  if (form == Base64Form::kStandard) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Up to two "=" close the text; none may stand anywhere else.
    size_t fill = 0;
    while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
    text.remove_suffix(fill);
  }
  // One digit left over holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = DigitValue(c, form);
    if (v < 0) return std::nullopt;
    // Old bits may shift out at the top: at most 12 are still unread after a digit is added.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace gnss
