// Connection strings in the MySQL driver's data-source-name form
// `[user[:password]@][tcp(host:port)|unix(/path)]/dbname[?param=value&...]`:
// parsing, writing back, and the masked form that may be logged or shown.
// Pure functions and plain values; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.h"
#include "foundation/time_value.h"

namespace gnss {

struct DataSourceName {
  std::string user;
  std::string password;
  bool has_password = false;
  std::string net = "tcp";  // "tcp" or "unix"
  // host:port for tcp, the socket path for unix, as written (defaults filled in).
  std::string address = "127.0.0.1:3306";
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string socket;
  std::string database;
  // Every parameter in written order, values decoded.
  std::vector<std::pair<std::string, std::string>> params;

  // The parameters the connection uses.
  std::string charset = "utf8mb4";  // first name of "charset"
  bool parse_time = false;          // "parseTime": date-time cells arrive as times
  const Zone* loc = Zone::Utc();    // "loc": zone of times read and sent
  Duration timeout{0};              // "timeout": connect time-out, 0 = connector default
  Duration read_timeout{0};         // "readTimeout"
  Duration write_timeout{0};        // "writeTimeout"

  // The parameter's value, or "" when absent.
  std::string Param(std::string_view name) const;
  // The connection string again, password included; for connecting only.
  std::string String() const;
  // The connection string with the password written as "***": the only form
  // that may reach a log line, an error text or a debug page.
  std::string Masked() const;
};

// Parses a connection string. The database name is what follows the last "/"
// before the parameters, so passwords and socket paths may hold "/"; the
// credentials end at the last "@" before the address. Errors never hold the
// password.
Result<DataSourceName> ParseDSN(std::string_view text);

// The connection string with its password written as "***", also for texts
// that do not parse (everything between the first ":" and the last "@" of the
// credentials is hidden then).
std::string MaskDSN(std::string_view text);

// Reads a duration in the driver's form: decimal numbers with the units
// "ns", "us", "µs", "ms", "s", "m", "h" ("1m30s", "500ms", "2.5s"); "0" alone.
Result<Duration> ParseDriverDuration(std::string_view text);

}  // namespace gnss
