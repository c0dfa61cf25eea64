#include "data/row_json.h"

#include "foundation/time_helpers.h"

namespace gnss {
namespace {

std::string LowerAscii(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void CopyRow(SuperValue& target, const SqlRow& row, const std::vector<std::string>& columns,
             const TPreProcessRecCB& cb) {
  for (size_t i = 0; i < row.size(); ++i) {
    std::string name = LowerAscii(columns[i]);
    const AnyValue* value = &row[i].value;
    AnyValue changed;
    if (cb) {
      changed = *value;
      bool skip = false;
      cb(target, name, changed, row, skip);
      if (skip) continue;
      value = &changed;
    }
    switch (value->kind()) {
      case ValueKind::kNone:
        break;
      case ValueKind::kBytes: {
        const std::string& b = value->AsBytes().data;
        if (b.size() == 1 && (b[0] == 0 || b[0] == 1)) {
          target.SetKeyBool(name, b[0] == 1);
        } else {
          target.SetKeyString(name, b);
        }
        break;
      }
      case ValueKind::kTime:
        target.SetKeyString(name, DateTimeString3(value->AsTime()));
        break;
      default:
        target.SetKeyValue(name, *value);
        break;
    }
  }
}

}  // namespace

Error JsonCopyFromRowAndColumnWithCb3(SuperValue& target, const SqlRow& row, const std::vector<std::string>& columns,
                                      const TPreProcessRecCB& cb) {
  if (columns.size() < row.size()) return Error(std::string(kErrColumnsLessThanRow));
  CopyRow(target, row, columns, cb);
  return Error::None();
}

Error JsonCopyFromRowAndColumnWithCb2(SuperValue& target, const SqlRow& row, const std::vector<std::string>& columns) {
  return JsonCopyFromRowAndColumnWithCb3(target, row, columns, nullptr);
}

Error JsonCopyFromRowsAndColumnWithCb3(SuperValue& target, const std::vector<SqlRow>& rows,
                                       const std::vector<std::string>& columns, const TPreProcessRecCB& cb) {
  if (rows.empty()) return Error::None();
  if (columns.size() < rows.front().size()) return Error(std::string(kErrColumnsLessThanRow));
  for (const SqlRow& row : rows) {
    SuperValue obj = target.AppendObject();
    // Rows of one result share its width; a longer one is cut to the list.
    if (row.size() > columns.size()) {
      SqlRow cut(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(columns.size()));
      CopyRow(obj, cut, columns, cb);
    } else {
      CopyRow(obj, row, columns, cb);
    }
  }
  return Error::None();
}

Error JsonCopyFromRowsAndColumn2(SuperValue& target, const std::vector<SqlRow>& rows,
                                 const std::vector<std::string>& columns) {
  return JsonCopyFromRowsAndColumnWithCb3(target, rows, columns, nullptr);
}

}  // namespace gnss
