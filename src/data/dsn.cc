/*
 * Turns a connection string into a DataSourceName and back, and hides its password for display.
 * ParseDSN finds the slash of the database first, then the "@" that ends the credentials to its
 * left, and only then splits network, address and parameters; a parameter passes QueryUnescape and
 * ApplyParam before it is kept in params. WriteDSN goes the other way for both String and Masked.
 * MaskDSN edits the written text itself, using the same two searches as the parser, so that both
 * cut the password at the same places.
 */
#include "data/dsn.h"

#include <charconv>
#include <cmath>

#include "foundation/format.h"

namespace gnss {
namespace {

// Of fixed length, so the masked text does not tell how long the password is.
constexpr std::string_view kMask = "***";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes and "+" as the query part of a URL writes them.
Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // The bounds are tested before each digit is read, so a text ending in "%" or "%4" fails
      // instead of reading past the view. "%2C" gives 2 * 16 + 12 = 44, a comma.
      int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail<std::string>("bad escape");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return Ok(std::move(out));
}

// Escapes what QueryUnescape would change or ParseDSN would split at: "+" becomes "%2B" and "&"
// becomes "%26". A space becomes "%20", which reads back the same as "+". The comma stays plain,
// so a charset list keeps its form.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because c >> 4 is an index into kHex: a negative char would give a negative index.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == ',') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<bool> ParseDriverBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return Ok(true);
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return Ok(false);
  return Fail<bool>("not a boolean");
}

// The slash before the database name: the first "/" after which the text up
// to the next "?" (or the end) is a plain name (no "/", "@", "(" or ")"), so
// that passwords and socket paths before it and parameter values after it
// may hold "/". *query receives where the parameters start (the "?"), or npos.
size_t DatabaseSlash(std::string_view text, size_t* query) {
  // In "u:p/w@tcp(h:1)/db?x=a/b" the first slash is followed by "w@tcp(h:1)/db", which holds "@",
  // so the search goes on; the second is followed by "db" and is taken. The slash in the parameter
  // value is never reached.
  for (size_t i = text.find('/'); i != std::string_view::npos; i = text.find('/', i + 1)) {
    size_t q = text.find('?', i + 1);
    std::string_view name = text.substr(i + 1, q == std::string_view::npos ? std::string_view::npos : q - i - 1);
    if (name.find_first_of("/@()") == std::string_view::npos) {
      *query = q;
      return i;
    }
  }
  *query = std::string_view::npos;
  return std::string_view::npos;
}

// Charsets whose multi-byte characters never hold the bytes of "\" or "'",
// so that the doubling of both in SQL literals is safe on the connection.
bool SafeCharset(std::string_view name) {
  // Lowers ASCII letters only, independent of the locale, so "UTF8MB4" passes. An empty name
  // matches nothing and is refused, which the charset loop of ApplyParam relies on.
  std::string lower;
  for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "utf8mb4" || lower == "utf8" || lower == "latin1" || lower == "ascii" || lower == "binary";
}

// Where the credentials end: the last "@" before the slash of the database.
size_t CredentialsEnd(std::string_view text, size_t slash) {
  // The test comes before the decrement, so the body sees slash - 1 down to 0 and never a wrapped
  // index.
  for (size_t j = slash; j-- > 0;) {
    if (text[j] == '@') return j;
  }
  return std::string_view::npos;
}

// Writes net, address and params, not the values derived from them: a change to host, port, socket
// or charset alone does not show in the result.
std::string WriteDSN(const DataSourceName& d, bool masked) {
  std::string out;
  if (!d.user.empty() || d.has_password) {
    out += d.user;
    // has_password decides, not an empty password, so "u:@" and "u@" stay distinct. The password
    // is written without escapes because ParseDSN does not decode the credentials.
    if (d.has_password) {
      out += ':';
      out += masked ? std::string(kMask) : d.password;
    }
    out += '@';
  }
  out += d.net;
  out += '(';
  out += d.address;
  out += ')';
  out += '/';
  out += d.database;
  for (size_t i = 0; i < d.params.size(); ++i) {
    out += i == 0 ? '?' : '&';
    out += d.params[i].first;
    out += '=';
    out += QueryEscape(d.params[i].second);
  }
  return out;
}

// Sets the field that belongs to a known name; an unknown name is no error and is kept only in
// params. When a name is repeated the last value wins here, while Param returns the first.
Error ApplyParam(DataSourceName& d, const std::string& name, const std::string& value) {
  if (name == "charset") {
    // A list of names: the first is the one asked for. Every name must be a
    // charset in which SQL literals are safe.
    size_t comma = value.find(',');
    d.charset = value.substr(0, comma);
    if (d.charset.empty()) return Error("invalid DSN: empty charset");
    // from may equal the size, so that a trailing comma is noticed: for "utf8," the second round
    // starts at 5, takes an empty name and refuses the value.
    for (size_t from = 0; from <= value.size();) {
      size_t end = value.find(',', from);
      if (end == std::string::npos) end = value.size();
      if (!SafeCharset(value.substr(from, end - from))) {
        return Error("invalid DSN: charset not supported (use utf8mb4, utf8, latin1, ascii or binary)");
      }
      from = end + 1;
    }
  } else if (name == "parseTime") {
    auto [v, err] = ParseDriverBool(value);
    if (err) return Error("invalid DSN: invalid bool value for parseTime");
    d.parse_time = v;
  } else if (name == "loc") {
    if (value == "Local") {
      d.loc = Zone::Local();
    } else if (value == "UTC" || value.empty()) {
      d.loc = Zone::Utc();
    } else {
      return Error("invalid DSN: unknown time zone for loc (use Local or UTC)");
    }
  } else if (name == "timeout" || name == "readTimeout" || name == "writeTimeout") {
    auto [v, err] = ParseDriverDuration(value);
    if (err) return Error(Sprintf("invalid DSN: invalid duration for %s", name));
    if (name == "timeout")
      d.timeout = v;
    else if (name == "readTimeout")
      d.read_timeout = v;
    else
      d.write_timeout = v;
  }
  return Error::None();
}

}  // namespace

// An absent parameter and one written with an empty value both give "".
std::string DataSourceName::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

std::string DataSourceName::String() const {
  return WriteDSN(*this, false);
}

std::string DataSourceName::Masked() const {
  return WriteDSN(*this, true);
}

Result<DataSourceName> ParseDSN(std::string_view text) {
  // No error below quotes any part of the text: any of it may be a password
  // when the string is mistyped.
  DataSourceName d;
  size_t q = std::string_view::npos;
  size_t slash = DatabaseSlash(text, &q);
  if (slash == std::string_view::npos) {
    return Fail<DataSourceName>("invalid DSN: missing the slash separating the database name");
  }
  std::string_view left = text.substr(0, slash);
  size_t at = CredentialsEnd(text, slash);
  std::string_view addr_part = left;
  if (at != std::string_view::npos) {
    std::string_view cred = text.substr(0, at);
    // The first colon divides, so a password may hold more of them: "u:a:b" is user "u" with
    // password "a:b". Without a colon the whole piece is the user.
    size_t colon = cred.find(':');
    d.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) {
      d.password = std::string(cred.substr(colon + 1));
      d.has_password = true;
    }
    addr_part = text.substr(at + 1, slash - at - 1);
  }

  std::string net;
  std::string addr;
  size_t paren = addr_part.find('(');
  if (paren != std::string_view::npos) {
    // The parenthesis must close at the very end. For "tcp(h:1)", with size 8 and paren 3, the
    // address is the 8 - 3 - 2 = 3 characters from position 4.
    if (addr_part.back() != ')') {
      return Fail<DataSourceName>("invalid DSN: network address not terminated (missing closing brace)");
    }
    net = std::string(addr_part.substr(0, paren));
    addr = std::string(addr_part.substr(paren + 1, addr_part.size() - paren - 2));
  } else {
    // Without parentheses the whole piece names the network: "tcp" gets the default address below,
    // while a bare "h:3306" is refused as an unknown network.
    net = std::string(addr_part);
  }
  if (net.empty()) net = "tcp";
  if (net == "tcp" || net == "tcp4" || net == "tcp6") {
    if (addr.empty()) addr = "127.0.0.1:3306";
    // host, host:port, [v6], [v6]:port
    std::string host;
    std::string port_text;
    // front() needs a non-empty address, which the default above ensures. In "[::1]:3307" the
    // bracket closes at 4 and the port starts at 6.
    if (addr.front() == '[') {
      size_t close = addr.find(']');
      if (close == std::string::npos) return Fail<DataSourceName>("invalid DSN: bad IPv6 address");
      host = addr.substr(1, close - 1);
      if (close + 1 < addr.size()) {
        if (addr[close + 1] != ':') return Fail<DataSourceName>("invalid DSN: bad address after IPv6 host");
        port_text = addr.substr(close + 2);
      }
    } else {
      size_t colon = addr.rfind(':');
      host = addr.substr(0, colon);
      if (colon != std::string::npos) port_text = addr.substr(colon + 1);
    }
    if (port_text.empty()) {
      // "host" and "host:" alike mean the default port; the address is kept
      // in the form that reads back the same ("host:3306").
      if (addr.back() == ':') addr.pop_back();
      port_text = "3306";
      addr += ":3306";
    }
    int port = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is no digit without reporting an error, so the
    // end pointer is compared too; otherwise "33x" would pass as 33.
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port <= 0 || port > 65535) {
      return Fail<DataSourceName>("invalid DSN: bad port");
    }
    // For ":3307" only host is filled in; address keeps the text as written.
    if (host.empty()) host = "127.0.0.1";
    d.host = host;
    d.port = port;
    d.socket.clear();
  } else if (net == "unix") {
    if (addr.empty()) addr = "/tmp/mysql.sock";
    d.socket = addr;
    // Replaces the TCP defaults that the struct starts with.
    d.host = "localhost";
    d.port = 0;
  } else {
    return Fail<DataSourceName>(
        "invalid DSN: unknown network (use tcp or unix; is the \"@\" after the password missing?)");
  }
  d.net = net;
  d.address = addr;

  d.database =
      std::string(text.substr(slash + 1, q == std::string_view::npos ? std::string_view::npos : q - slash - 1));
  if (q != std::string_view::npos) {
    std::string_view query = text.substr(q + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view item = query.substr(0, amp);
      // Moves on before the item is looked at, so the continue for an empty item, as in
      // "a=1&&b=2", cannot loop forever.
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (item.empty()) continue;
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) return Fail<DataSourceName>("invalid DSN: a parameter without value");
      std::string name(item.substr(0, eq));
      auto [value, err] = QueryUnescape(item.substr(eq + 1));
      if (err) return Fail<DataSourceName>("invalid DSN: bad escape in a parameter");
      // Must run before name and value are moved into params. Its message can be passed on because
      // it quotes at most a time-out name, never the value.
      if (Error e = ApplyParam(d, name, value)) return Fail<DataSourceName>(e.message());
      d.params.emplace_back(std::move(name), std::move(value));
    }
  }
  return Ok(std::move(d));
}

std::string MaskDSN(std::string_view text) {
  auto parsed = ParseDSN(text);
  if (parsed.ok()) {
    if (!parsed.value.has_password) return std::string(text);
    // Keep the text as written, only the password replaced.
    size_t q;
    // The text parsed and has a password, so slash, "@" and colon are all found and need no check.
    size_t slash = DatabaseSlash(text, &q);
    size_t at = CredentialsEnd(text, slash);
    size_t colon = text.substr(0, at).find(':');
    std::string out(text.substr(0, colon + 1));
    out += kMask;
    out += text.substr(at);
    return out;
  }
  // Not a valid string: hide whatever could be a password.
  size_t q;
  size_t slash = DatabaseSlash(text, &q);
  size_t at = slash == std::string_view::npos ? text.rfind('@') : CredentialsEnd(text, slash);
  if (at == std::string_view::npos) {
    // No credentials part that we can find: a ":" may still start one.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::string(text);
    // "root:pw" becomes "root:***"; a bare "h:3306" loses its port in the same way.
    return std::string(text.substr(0, colon + 1)) + std::string(kMask);
  }
  size_t colon = text.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + std::string(kMask) + std::string(text.substr(at));
}

// Adds up pairs of number and unit in nanoseconds: "1m30s" is 60e9 + 30e9 = 9e10. A sign counts
// for the whole sum, and units may repeat or come in any order.
Result<Duration> ParseDriverDuration(std::string_view text) {
  // The one number allowed without a unit; "5" ends in an empty unit and fails.
  if (text == "0") return Ok(Duration{0});
  if (text.empty()) return Fail<Duration>("empty duration");
  bool negative = false;
  if (text.front() == '-' || text.front() == '+') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return Fail<Duration>("bad duration");
  double total = 0;
  while (!text.empty()) {
    size_t i = 0;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    if (i == 0) return Fail<Duration>("bad duration");
    double number = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + i, number);
    // The pointer check refuses "1.2.3", of which from_chars reads only "1.2".
    if (ec != std::errc() || ptr != text.data() + i) return Fail<Duration>("bad duration");
    text.remove_prefix(i);
    size_t u = 0;
    while (u < text.size() && !((text[u] >= '0' && text[u] <= '9') || text[u] == '.')) ++u;
    // The unit runs up to the next digit or dot, so "ms" is never read as "m".
    std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    double scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return Fail<Duration>("bad duration unit");
    total += number * scale;
  }
  // Checked before rounding, since int64_t ends near 9.223e18 and a larger sum would not fit.
  if (total > 9.2e18) return Fail<Duration>("duration out of range");
  auto ns = static_cast<int64_t>(std::llround(total));
  return Ok(Duration{negative ? -ns : ns});
}

}  // namespace gnss
