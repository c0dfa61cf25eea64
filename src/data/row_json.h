// The copy of fetched rows into JSON objects: one member per cell, named by
// the lower-cased column name, in column order; NULL cells are left out.
// Package functions; they keep nothing and touch only the target they get.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "data/db_conn.h"
#include "data/super_value.h"
#include "foundation/any_value.h"
#include "foundation/result.h"

namespace gnss {

// Called for every cell before it is copied: it may rename the member,
// replace the value or set skip to leave the cell out.
using TPreProcessRecCB =
    std::function<void(SuperValue& target, std::string& name, AnyValue& value, const SqlRow& row, bool& skip)>;

inline constexpr std::string_view kErrColumnsLessThanRow = "columns is less than row";

// Fills the object from one row. A one-byte cell 0 / 1 is false / true,
// other bytes are texts, a time is its date-time text (up to three fraction
// digits), any other value is set as it is.
Error JsonCopyFromRowAndColumnWithCb3(SuperValue& target, const SqlRow& row, const std::vector<std::string>& columns,
                                      const TPreProcessRecCB& cb);
Error JsonCopyFromRowAndColumnWithCb2(SuperValue& target, const SqlRow& row, const std::vector<std::string>& columns);
// Appends one object per row to the array; only the first row is checked
// against the column list.
Error JsonCopyFromRowsAndColumnWithCb3(SuperValue& target, const std::vector<SqlRow>& rows,
                                       const std::vector<std::string>& columns, const TPreProcessRecCB& cb);
Error JsonCopyFromRowsAndColumn2(SuperValue& target, const std::vector<SqlRow>& rows,
                                 const std::vector<std::string>& columns);

}  // namespace gnss
