// Connections of a data source kept open between short reads, for the
// lookups that any caller can set off (an API key, a route's stored key): a
// connection of their own each time would let a caller make the process dial
// the database at will. At most kKeptIdlePerSource stay open per data source
// between reads (each holding its DBConnBlock token meanwhile); they are
// dropped when the data source's connection text changes. Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "data/db_conn.h"
#include "foundation/any_value.h"
#include "foundation/result.h"

namespace gnss {

inline constexpr size_t kKeptIdlePerSource = 2;

// What a read on a kept connection came to.
struct KeptRead {
  std::optional<SqlRow> row;  // the first row; none for an empty result
  Error open_err;             // no connection could be had: nothing ran
  Error err;                  // the statement failed
};

// The first row of a query on a kept connection of the data source (a new
// one when none is idle). A kept connection that the server closed meanwhile
// gets one fresh try on a new connection, the other idle ones dropped with
// it (after a server restart they are all closed). The whole lookup waits at
// most the database wait (DbIoTimeout, "db-io-timeout-seconds"): a new
// connection's connect and statement share it, and the fresh try gets what
// the first left, or is not made when less than two seconds are left (one
// for its connect, one for its statement, the connector's unit).
KeptRead FirstRowOnKeptConn(const std::string& source, std::string_view sql, std::span<const AnyValue> args);

}  // namespace gnss
