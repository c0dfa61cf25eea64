// The form of an SQL text that may go into a log line: when the statement
// names a column whose name holds "pass" (any case), every literal value in
// it (quoted texts and numbers) is written as *** instead; and the form that
// status pages show, every literal masked. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace gnss {

// True when a name outside the statement's literals holds "pass".
bool SqlNamesPasswordColumn(std::string_view sql);
// The text unchanged, or with its literals masked when SqlNamesPasswordColumn.
std::string MaskSqlForLog(std::string_view sql);
// The text with every literal value (quoted texts and numbers) as ***.
std::string MaskSqlLiterals(std::string_view sql);
// A database error about the statement, for a log line: unchanged, or cut at
// its first quote (where the server quotes values) when the statement names
// a password column.
std::string MaskSqlErrorForLog(std::string_view sql, std::string_view message);

}  // namespace gnss
