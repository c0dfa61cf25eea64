/*
 * Sets up the application's logger from an XML file, or with a plain console writer when no file
 * is found or it cannot be loaded. CreateAppLogger looks for the file, registers a new logger and
 * has ConfigureLoggerFromFile attach the writers. Loading runs in two stages: ParseLogXmlConfig
 * turns the document into plain filter records without judging their values, and
 * SafeLoggerLoadXmlConfiguration then checks them and builds a writer for each usable one.
 * Problems inside a single filter go to stderr and do not stop the load, while an unreadable or
 * malformed file ends it before a writer is added.
 */
#include "foundation/log_config.h"

#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>

#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "foundation/text_tools.h"
#include "foundation/value_convert.h"

namespace gnss {

namespace {

// What a property's value loses at its ends; a TAB there stays.
constexpr std::string_view kPropertyBlanks = " \r\n";

// The character data directly inside an element; the texts of nested
// elements do not count.
std::string ElementText(const pugi::xml_node& element) {
  // Several text and CDATA pieces are joined in document order, with their blanks kept.
  std::string text;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

// The encoding the declaration names when it is not UTF-8.
std::optional<std::string> ForeignEncoding(const pugi::xml_document& doc) {
  // The first declaration decides, and one without an encoding counts as UTF-8. The name is
  // compared without regard to case, so "UTF-8" passes.
  for (const pugi::xml_node& node : doc.children()) {
    if (node.type() != pugi::node_declaration) continue;
    pugi::xml_attribute encoding = node.attribute("encoding");
    if (encoding && strcasecmp(encoding.value(), "utf-8") != 0) return std::string(encoding.value());
    return std::nullopt;
  }
  return std::nullopt;
}

int64_t DecimalOrZero(std::string_view text) {
  return StrToInt64Def(text, 0);
}

// Products wrap around instead of overflowing, as the sizes they stand for
// never come near the limit in practice.
int64_t WrappingProduct(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Adds no line end, so a message has to bring its own "\n", as those of the load errors do.
void PrintStderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return Fail<std::string>(
        Sprintf("LoadConfiguration: Error: Could not open %q for reading: %s\n", path, std::strerror(errno)));
  }
  std::string content;
  char chunk[8192];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) content.append(chunk, n);
  const bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may change errno and so hide the reason for the failed read.
  const int read_errno = errno;
  std::fclose(file);
  if (failed) {
    return Fail<std::string>(
        Sprintf("LoadConfiguration: Error: Could not read %q: %s\n", path, std::strerror(read_errno)));
  }
  return Ok(std::move(content));
}

}  // namespace

Result<xmlLoggerConfig> ParseLogXmlConfig(std::string_view document) {
  pugi::xml_document doc;
  // parse_declaration matters for the encoding check: without it pugixml drops the declaration and
  // ForeignEncoding would find nothing. The buffer is read as UTF-8 whatever the declaration says,
  // hence the refusal of other encodings afterwards.
  const unsigned options =
      pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata | pugi::parse_declaration;
  pugi::xml_parse_result parsed = doc.load_buffer(document.data(), document.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    return Fail<xmlLoggerConfig>(Sprintf("%s at offset %d", parsed.description(), static_cast<int64_t>(parsed.offset)));
  }
  if (std::optional<std::string> encoding = ForeignEncoding(doc)) {
    return Fail<xmlLoggerConfig>(Sprintf("encoding %q declared but only UTF-8 is read", *encoding));
  }
  xmlLoggerConfig config;
  // The name of the root element is not checked; only its direct "filter" children are read.
  pugi::xml_node root = doc.document_element();
  for (const pugi::xml_node& element : root.children("filter")) {
    xmlFilter filter;
    // A missing attribute gives an empty text, which the loader does not take for "false", so such
    // a filter is on.
    filter.Enabled = element.attribute("enabled").value();
    for (const pugi::xml_node& child : element.children()) {
      if (child.type() != pugi::node_element) continue;
      std::string_view name = child.name();
      // When a child is repeated the last one wins, except for properties, which add up in
      // document order. Names must match in case, and unknown ones are passed over silently.
      if (name == "tag") {
        filter.Tag = ElementText(child);
      } else if (name == "level") {
        filter.Level = ElementText(child);
      } else if (name == "levelmatch") {
        filter.LevelOp = ElementText(child);
      } else if (name == "type") {
        filter.Type = ElementText(child);
      } else if (name == "property") {
        filter.Property.push_back(xmlProperty{child.attribute("name").value(), ElementText(child)});
      }
    }
    config.Filter.push_back(std::move(filter));
  }
  return Ok(std::move(config));
}

// The text must match exactly, in upper case and without blanks around it, as the caller passes
// the element's text untrimmed. ERROR and CRITICAL share level 6.
std::optional<int> XmlLogLevel(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"FINEST", 0}, {"FINE", 1},    {"DEBUG", 2}, {"TRACE", 3},
      {"INFO", 4},   {"WARNING", 5}, {"ERROR", 6}, {"CRITICAL", 6},
  };
  for (const auto& [name, level] : kLevels) {
    if (text == name) return level;
  }
  return std::nullopt;
}

// Anything other than EQ and LT, a missing element included, gives 2.
uint8_t XmlLogOp(std::string_view text) {
  if (text == "EQ") return 1;
  if (text == "LT") return 3;
  return 2;
}

// The suffix sets how often the unit is multiplied: "10M" with unit 1024 is 1024 * 1024 * 10 =
// 10485760. Without a suffix the number is taken as it stands and the unit plays no part.
int64_t strToNumSuffix(std::string_view text, int64_t unit) {
  if (text.size() < 2) return DecimalOrZero(text);
  std::string_view number = text.substr(0, text.size() - 1);
  switch (text.back()) {
    case 'K':
    case 'k':
      return WrappingProduct(unit, DecimalOrZero(number));
    case 'M':
    case 'm':
      return WrappingProduct(WrappingProduct(unit, unit), DecimalOrZero(number));
    case 'G':
    case 'g':
      return WrappingProduct(WrappingProduct(WrappingProduct(unit, unit), unit), DecimalOrZero(number));
    default:
      return DecimalOrZero(text);
  }
}

// With make false the properties are only checked, and the result is a null writer with true. An
// unknown property brings a warning but no failure.
std::pair<std::shared_ptr<LoggerConsoleWriter>, bool> xmlToConsoleLogWriter(const std::string& path,
                                                                            const std::vector<xmlProperty>& props,
                                                                            bool make) {
  std::string format(kXmlDefaultLogFormat);
  for (const xmlProperty& prop : props) {
    if (prop.Name == "format") {
      // The line end is added after trimming, since trimming would remove it again.
      format = std::string(TrimAnyOf(prop.Value, kPropertyBlanks)) + "\r\n";
    } else {
      PrintStderr(
          Sprintf("LoadConfiguration: Warning: Unknown property \"%s\" for console filter in %s\n", prop.Name, path));
    }
  }
  if (!make) return {nullptr, true};
  std::shared_ptr<LoggerConsoleWriter> writer = NewLoggerConsoleWriter();
  writer->SetMsgFormat(std::move(format));
  return {std::move(writer), true};
}

std::pair<std::shared_ptr<LoggerTypeFileWriter>, bool> xmlToFileLogWriter(const std::string& path,
                                                                          const std::vector<xmlProperty>& props,
                                                                          bool make) {
  std::string filename;
  std::string format(kXmlDefaultLogFormat);
  // A size left at 0 is still passed to the writer below when its property is absent.
  int64_t maxsize = 0;
  int64_t cachesize = 0;
  for (const xmlProperty& prop : props) {
    std::string_view value = TrimAnyOf(prop.Value, kPropertyBlanks);
    if (prop.Name == "filename") {
      filename = std::string(value);
    } else if (prop.Name == "format") {
      format = std::string(value) + "\r\n";
    } else if (prop.Name == "maxsize") {
      maxsize = strToNumSuffix(value, 1024);
    } else if (prop.Name == "cachesize") {
      cachesize = strToNumSuffix(value, 1024);
    } else {
      PrintStderr(
          Sprintf("LoadConfiguration: Warning: Unknown property \"%s\" for file filter in %s\n", prop.Name, path));
    }
  }
  // Tested after the loop because the properties may come in any order. A name made only of blanks
  // or line breaks was trimmed to nothing and counts as missing too.
  if (filename.empty()) {
    PrintStderr(Sprintf("LoadConfiguration: Error: Required property \"%s\" for file filter missing in %s\n",
                        "filename", path));
    return {nullptr, false};
  }
  // Comes after the file name check, so a call that only checks still reports the missing name but
  // creates no writer.
  if (!make) return {nullptr, true};
  std::shared_ptr<LoggerTypeFileWriter> writer = NewLoggerTypeFileWriter(filename);
  writer->SetMsgFormat(std::move(format));
  writer->ConfigMaxFileSize(maxsize);
  writer->ConfigFileCacheSize(cachesize);
  return {std::move(writer), true};
}

Error SafeLoggerLoadXmlConfiguration(SafeLogger& logger, const std::string& path) {
  auto [content, read_err] = ReadWholeFile(path);
  if (read_err) return read_err;
  auto [config, parse_err] = ParseLogXmlConfig(content);
  if (parse_err) {
    return Error(
        Sprintf("LoadConfiguration: Error: Could not parse XML configuration in %q: %s\n", path, parse_err.message()));
  }
  for (const xmlFilter& filter : config.Filter) {
    // Only the exact text "false" turns a filter off; "False" or "0" leaves it on.
    if (filter.Enabled == "false") continue;
    const LogOp op = XmlLogOp(filter.LevelOp);
    std::optional<int> level = XmlLogLevel(filter.Level);
    if (!level) {
      PrintStderr(Sprintf("LoadConfiguration: Error: Required child <%s> for filter has unknown value in %s: %s\n",
                          "level", path, filter.Level));
      // A filter with an unknown level is kept at INFO rather than dropped.
      level = kLogLevelInfo;
    }
    std::shared_ptr<FilteredLogWriter> writer;
    if (filter.Type == "file") {
      writer = xmlToFileLogWriter(path, filter.Property, true).first;
    } else if (filter.Type == "console") {
      writer = xmlToConsoleLogWriter(path, filter.Property, true).first;
    } else {
      PrintStderr(
          Sprintf("LoadConfiguration: Error: Could not load XML configuration in %s: unknown filter type \"%s\"\n",
                  path, filter.Type));
      continue;
    }
    // A file filter without a name arrives here as a null writer, its message already printed.
    if (!writer) continue;
    // Must come before the move below, which leaves this pointer empty.
    writer->SetLvlFilter(*level, op);
    logger.AddWriter(std::move(writer));
  }
  return Error();
}

// The executable's folder has priority over the working directory; an empty result means neither
// has the file.
std::string FindLogConfigFile(std::string_view exe_dir) {
  std::string beside_executable = std::string(exe_dir) + "/log.xml";
  if (FileIsExists(beside_executable)) return beside_executable;
  if (FileIsExists("log.xml")) return "log.xml";
  return "";
}

void ConfigureLoggerFromFile(SafeLogger& logger, const std::string& path) {
  if (!path.empty()) {
    Error err = SafeLoggerLoadXmlConfiguration(logger, path);
    // Success ends here even when all filters were off or skipped, and no console writer is added
    // then. A failed load has added none, so the one below is the only one this call attaches.
    if (err.ok()) return;
    // Without this the whole log of the run would be lost.
    PrintStderr(err.message());
  }
  std::shared_ptr<LoggerConsoleWriter> console = NewLoggerConsoleWriter();
  console->SetMsgFormat(std::string(kFallbackConsoleFormat));
  console->SetLvlFilter(0, kLogOpAll);
  logger.AddWriter(std::move(console));
}

std::shared_ptr<SafeLogger> CreateAppLogger() {
  std::string path = FindLogConfigFile(GetExecuteFileDirectory());
  std::shared_ptr<SafeLogger> logger = NewSafeLogger(1024);
  // The same object is registered and then configured, so writers attached afterwards belong to
  // the registered logger.
  SetLogger(logger);
  ConfigureLoggerFromFile(*logger, path);
  return logger;
}

}  // namespace gnss
