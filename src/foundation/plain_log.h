// The platform's plain logger: one line on standard error, prefixed with the
// local date and time as "yyyy/mm/dd hh:mm:ss ". Thread-safe; one write per line.
#pragma once

#include <string>
#include <string_view>

namespace gnss {

// Writes all of `text` to the descriptor, going on after short writes and
// interruptions; gives up silently when the descriptor refuses (nowhere is
// left to report it).
void WriteFully(int fd, std::string_view text);

// The prefix of a plain log line for the current local time.
std::string PlainLogPrefix();

// Writes the prefix, the text and a line feed (unless the text ends in one)
// to descriptor 2 in a single write.
void PlainLog(std::string_view text);

// Writes the text and a line feed to standard output in one write and
// flushes it, so the lines that routes and jobs print for the operators
// come out whole and at once, even from several threads. Control bytes
// are escaped (AppendControlEscaped): the lines quote ids and names a peer
// sent.
void PrintStdoutLine(std::string_view text);
// The same for the multi-line text form of a JSON value: its line breaks
// stay (a JSON writer escapes every control byte inside a text, so the
// only ones left are its own layout's); any other control byte is escaped.
void PrintStdoutJson(std::string_view json_text);

}  // namespace gnss
