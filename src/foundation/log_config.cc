#include "foundation/log_config.h"

#include <strings.h>

#include <charconv>
#include <pugixml.hpp>

#include "foundation/format.h"

namespace gnss {

namespace {

// The character data directly inside an element; the texts of nested
// elements do not count.
std::string ElementText(const pugi::xml_node& element) {
  std::string text;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

// The encoding the declaration names when it is not UTF-8.
std::optional<std::string> ForeignEncoding(const pugi::xml_document& doc) {
  for (const pugi::xml_node& node : doc.children()) {
    if (node.type() != pugi::node_declaration) continue;
    pugi::xml_attribute encoding = node.attribute("encoding");
    if (encoding && strcasecmp(encoding.value(), "utf-8") != 0) return std::string(encoding.value());
    return std::nullopt;
  }
  return std::nullopt;
}

bool ParseDecimal(std::string_view text, int64_t* value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);  // "-" is taken by from_chars itself
  if (text.empty() || text[0] == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

int64_t DecimalOrZero(std::string_view text) {
  int64_t value = 0;
  return ParseDecimal(text, &value) ? value : 0;
}

// Products wrap around instead of overflowing, as the sizes they stand for
// never come near the limit in practice.
int64_t WrappingProduct(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace

Result<xmlLoggerConfig> ParseLogXmlConfig(std::string_view document) {
  pugi::xml_document doc;
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata |
                           pugi::parse_declaration;
  pugi::xml_parse_result parsed = doc.load_buffer(document.data(), document.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    return Fail<xmlLoggerConfig>(Sprintf("%s at offset %d", parsed.description(), static_cast<int64_t>(parsed.offset)));
  }
  if (std::optional<std::string> encoding = ForeignEncoding(doc)) {
    return Fail<xmlLoggerConfig>(Sprintf("encoding %q declared but only UTF-8 is read", *encoding));
  }
  xmlLoggerConfig config;
  pugi::xml_node root = doc.document_element();
  for (const pugi::xml_node& element : root.children("filter")) {
    xmlFilter filter;
    filter.Enabled = element.attribute("enabled").value();
    for (const pugi::xml_node& child : element.children()) {
      if (child.type() != pugi::node_element) continue;
      std::string_view name = child.name();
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

uint8_t XmlLogOp(std::string_view text) {
  if (text == "EQ") return 1;
  if (text == "LT") return 3;
  return 2;
}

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

}  // namespace gnss
