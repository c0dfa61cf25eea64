// The log configuration file "log.xml" and the start-up logger built from it:
// every enabled `filter` becomes a console writer or a per-type file writer.
// Runs once on the entry's thread at process start; the parsing helpers are
// pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace gnss {

// The records "log.xml" is read into, texts as they stand in the document.
struct xmlProperty {
  std::string Name;   // attribute "name"
  std::string Value;  // the element's text
};

struct xmlFilter {
  std::string Enabled;  // attribute "enabled"
  std::string Tag;
  std::string Level;
  std::string LevelOp;  // element "levelmatch"
  std::string Type;
  std::vector<xmlProperty> Property;
};

struct xmlLoggerConfig {
  std::vector<xmlFilter> Filter;  // the root's `filter` children, in document order
};

// Parses a log configuration document. Fails on a document that is not
// well-formed XML or whose declaration names an encoding other than UTF-8;
// the error text is the parser's own.
Result<xmlLoggerConfig> ParseLogXmlConfig(std::string_view document);

// The writer level of a "level" text (FINEST 0 .. CRITICAL 6), none when unknown.
std::optional<int> XmlLogLevel(std::string_view text);
// The level test of a "levelmatch" text: "EQ" 1, "LT" 3, anything else 2.
uint8_t XmlLogOp(std::string_view text);

// A size text with an optional K/M/G suffix (any case) counting `unit`,
// unit² or unit³; a text that is no decimal integer counts 0.
int64_t strToNumSuffix(std::string_view text, int64_t unit);

}  // namespace gnss
