/*
 * Splits an SQL text from left to right into names, literals and single other characters, so that
 * literals can be replaced before the text is logged. Walk does the splitting and hands each piece
 * to one of three callbacks: the password check listens to names alone, while masking copies names
 * and other characters and writes *** for literals. The two ForLog functions run the check first
 * and return their text unchanged when no name matches.
 */
#include "data/sql_log_mask.h"
#include "foundation/text_tools.h"

#include <functional>

namespace gnss {
namespace {

bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}
bool IsNamePart(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}

bool HoldsPass(std::string_view name) {
  for (size_t i = 0; i + 4 <= name.size(); ++i) {
    // Setting bit 0x20 lowers an ASCII letter, so 'P' (0x50) and 'p' (0x70) both compare as 'p'.
    auto lower = [&](size_t k) { return static_cast<char>(name[i + k] | 0x20); };
    if (lower(0) == 'p' && lower(1) == 'a' && lower(2) == 's' && lower(3) == 's') return true;
  }
  return false;
}

// The end of the quoted run starting at `i` (its closing quote included);
// backslash escapes and doubled quotes stay inside.
size_t QuotedEnd(std::string_view sql, size_t i) {
  const char quote = sql[i];
  size_t k = i + 1;
  while (k < sql.size()) {
    // Inside back quotes a backslash is an ordinary character, so only a doubled back quote
    // continues the name there.
    if (sql[k] == '\\' && quote != '`') {
      k += 2;
      continue;
    }
    if (sql[k] == quote) {
      if (k + 1 < sql.size() && sql[k + 1] == quote) {
        k += 2;
        continue;
      }
      return k + 1;
    }
    ++k;
  }
  // An unclosed quote runs to the end of the text. Returning the size also covers a final
  // backslash, after which k has passed the end.
  return sql.size();
}

// Walks the statement: on_name for each name (back-quoted ones without their
// quotes), on_literal for each quoted text or number, copy for the rest.
void Walk(std::string_view sql, const std::function<void(std::string_view)>& on_name,
          const std::function<void(std::string_view)>& on_literal, const std::function<void(std::string_view)>& copy) {
  size_t i = 0;
  while (i < sql.size()) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    if (c == '\'' || c == '"') {
      size_t end = QuotedEnd(sql, i);
      on_literal(sql.substr(i, end - i));
      i = end;
    } else if (c == '`') {
      size_t end = QuotedEnd(sql, i);
      on_name(sql.substr(i, end - i));
      i = end;
    } else if (IsNameStart(c)) {
      size_t end = i;
      while (end < sql.size() && IsNamePart(static_cast<unsigned char>(sql[end]))) ++end;
      on_name(sql.substr(i, end - i));
      i = end;
    } else if (IsAsciiDigit(c) || (c == '.' && i + 1 < sql.size() && IsAsciiDigit(sql[i + 1]))) {
      // Letters are taken along, so 0x1F and 1e5 are one literal each; 1e-5 breaks at the sign and
      // is masked as ***-***. Names were tested before, so the digit in col1 stays part of the
      // name.
      size_t end = i;
      while (end < sql.size() && (IsNamePart(static_cast<unsigned char>(sql[end])) || sql[end] == '.')) ++end;
      on_literal(sql.substr(i, end - i));
      i = end;
    } else {
      copy(sql.substr(i, 1));
      ++i;
    }
  }
}

}  // namespace

bool SqlNamesPasswordColumn(std::string_view sql) {
  bool found = false;
  Walk(
      sql, [&](std::string_view name) { found = found || HoldsPass(name); }, [](std::string_view) {},
      [](std::string_view) {});
  return found;
}

std::string MaskSqlForLog(std::string_view sql) {
  if (!SqlNamesPasswordColumn(sql)) return std::string(sql);
  return MaskSqlLiterals(sql);
}

std::string MaskSqlLiterals(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  auto keep = [&](std::string_view part) { out.append(part); };
  Walk(
      sql, keep, [&](std::string_view) { out.append("***"); }, keep);
  return out;
}

std::string MaskSqlErrorForLog(std::string_view sql, std::string_view message) {
  if (!SqlNamesPasswordColumn(sql)) return std::string(message);
  // For example, "Duplicate entry 'abc' for key" becomes "Duplicate entry ***"; whatever follows
  // the first quote is dropped too.
  size_t quote = message.find_first_of("'\"`");
  if (quote == std::string_view::npos) return std::string(message);
  return std::string(message.substr(0, quote)) + "***";
}

}  // namespace gnss
