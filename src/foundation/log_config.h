// The log configuration file "log.xml" and the start-up logger built from it:
// every enabled `filter` becomes a console writer or a per-type file writer.
// Runs once on the entry's thread at process start; the parsing helpers are
// pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/log_file_writer.h"
#include "foundation/logger.h"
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

// The layout of both writer kinds when a filter names none.
inline constexpr std::string_view kXmlDefaultLogFormat = "[%d %t] [%L] %M (%s)\r\n";
// The layout of the console writer used when there is no usable "log.xml".
inline constexpr std::string_view kFallbackConsoleFormat = "[%D %T] [%L] %M (%s)\r\n";

// Adds the writers of a log configuration file to `logger`, in filter order.
// A file that cannot be read or parsed adds none and gives the error; bad
// filters and properties are reported on standard error and skipped.
Error SafeLoggerLoadXmlConfiguration(SafeLogger& logger, const std::string& path);

// A console writer from a filter's properties ("format"); ok is always true.
std::pair<std::shared_ptr<LoggerConsoleWriter>, bool> xmlToConsoleLogWriter(const std::string& path,
                                                                            const std::vector<xmlProperty>& props,
                                                                            bool make);
// A file writer from a filter's properties; (none, false) without "filename".
std::pair<std::shared_ptr<LoggerTypeFileWriter>, bool> xmlToFileLogWriter(const std::string& path,
                                                                          const std::vector<xmlProperty>& props,
                                                                          bool make);

// The "log.xml" to read: the one in `exe_dir`, else the one in the working
// directory, else empty.
std::string FindLogConfigFile(std::string_view exe_dir);

// Gives `logger` its writers: those of the configuration file at `path`, or,
// when there is none or it cannot be read or parsed (reported on standard
// error), one console writer of every record.
void ConfigureLoggerFromFile(SafeLogger& logger, const std::string& path);

// Makes the process logger (a SafeLogger of 1024 records), installs it as
// AppLogger and configures it from "log.xml" of the executable's folder or
// the working directory. The caller keeps it to close it at the process end.
std::shared_ptr<SafeLogger> CreateAppLogger();

}  // namespace gnss
