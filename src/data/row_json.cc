/*
 * Copies fetched rows into objects by one of two routes. CopyRow sets members one by one through
 * the target's setters and serves single rows, callbacks and repeated names. FlatRowCopier builds
 * a row's nodes directly in the target's heap and is tried first for row lists without a callback
 * whose lower-cased names are distinct. It refuses a row before adding anything to the array, so
 * that row can still go through CopyRow and rows keep their order.
 */
#include "data/row_json.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "data/json_node.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"

namespace gnss {
namespace {

// Position i stays column i, which is how cells find their names later.
std::vector<std::string> LowerNames(const std::vector<std::string>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const std::string& c : columns) names.push_back(LowerAscii(c));
  return names;
}

// Compares every pair. It is given the lower-cased names, so columns "ID" and "id" count as a
// repeat.
bool Distinct(const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

// Needs at least as many names as the row has cells; the callers check this or cut the row first.
void CopyRow(SuperValue& target, const SqlRow& row, const std::vector<std::string>& names, const TPreProcessRecCB& cb) {
  for (size_t i = 0; i < row.size(); ++i) {
    // A fresh copy per cell, so a rename by the callback does not carry over to the next row.
    std::string name = names[i];
    const AnyValue* value = &row[i].value;
    AnyValue changed;
    if (cb) {
      // The callback gets a copy because the row is const. The kind is looked at only afterwards,
      // so a callback can give a NULL cell a value, or turn a value into none and have it left
      // out.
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
        // Tests the byte's value, not a digit: byte 0x01 becomes true, while the character "1"
        // (0x31) stays the text "1".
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

// Rows of text cells appended to an array as objects built in one go: keys
// shared by all rows (written once into the tree), the texts of a row in one
// block. Members come in column order without repeats, as CopyRow gives them
// when the names are distinct. Rows holding other kinds take CopyRow.
class FlatRowCopier {
 public:
  // Existing elements of an array target are kept and rows go after them; a target of another kind
  // is made an empty array first. The key bytes go into the same heap as the nodes that will point
  // to them.
  FlatRowCopier(SuperValue& target, const std::vector<std::string>& names)
      : heap_(*target.heap()), arr_(*target.node()) {
    if (arr_.kind != json::Kind::kArray) json::ResetNode(heap_, arr_, json::Kind::kArray);
    keys_.reserve(names.size());
    for (const std::string& n : names) {
      // An empty name takes no memory and is kept as a null pointer with length 0.
      char* k = n.empty() ? nullptr : static_cast<char*>(heap_.Allocate(n.size()));
      if (k != nullptr) std::memcpy(k, n.data(), n.size());
      keys_.emplace_back(k, n.size());
    }
  }

  // False when the row holds a kind other than none, bytes, text or time.
  bool Copy(const SqlRow& row) {
    const size_t width = std::min(row.size(), keys_.size());
    // The first pass only measures: how many members and how many text bytes the row needs.
    // Nothing is added to the array yet, so returning false here leaves it as it was.
    size_t members = 0;
    size_t bytes = 0;
    times_.clear();
    time_ends_.clear();
    for (size_t i = 0; i < width; ++i) {
      const AnyValue& v = row[i].value;
      switch (v.kind()) {
        case ValueKind::kNone:
          break;
        case ValueKind::kBytes:
          ++members;
          // A bit cell becomes a true or false node, so it counts as a member but needs no text
          // bytes.
          if (!IsBit(v.AsBytes().data)) bytes += v.AsBytes().data.size();
          break;
        case ValueKind::kText:
          ++members;
          bytes += v.AsText().size();
          break;
        case ValueKind::kTime: {
          ++members;
          // The row's date-times are formatted side by side in one buffer.
          size_t at = times_.size();
          // Makes room for the longest text, then shrinks to the length written. Times of 19 and
          // 23 bytes give ends 19 and 42, so the second one is read back from 19 with length 23.
          times_.resize(at + kDateTimeString3Max);
          times_.resize(at + FormatDateTimeString3(v.AsTime(), times_.data() + at));
          time_ends_.push_back(times_.size());
          bytes += times_.size() - at;
          break;
        }
        default:
          return false;
      }
    }
    // Node sizes are 32 bits wide; a row with more text than that is left to CopyRow.
    if (bytes > UINT32_MAX) return false;
    json::Node* obj = heap_.NewNode(json::Kind::kObject);
    json::AppendSlot(heap_, arr_, obj);
    // A row of NULL cells only still gives an empty object, so the array has one element per row.
    if (members == 0) return true;
    auto* m = static_cast<json::Member*>(heap_.Allocate(members * sizeof(json::Member)));
    char* text = bytes > 0 ? static_cast<char*>(heap_.Allocate(bytes)) : nullptr;
    obj->members = m;
    obj->size = obj->capacity = static_cast<uint32_t>(members);
    size_t next_time = 0;
    // The second pass must make the same choices as the first, or the members and texts would not
    // fit the blocks allocated for them.
    for (size_t i = 0; i < width; ++i) {
      const AnyValue& v = row[i].value;
      std::string_view t;
      json::Kind kind = json::Kind::kText;
      switch (v.kind()) {
        case ValueKind::kNone:
          continue;
        case ValueKind::kBytes:
          t = v.AsBytes().data;
          if (IsBit(t)) {
            kind = t[0] == 1 ? json::Kind::kTrue : json::Kind::kFalse;
            t = {};
          }
          break;
        case ValueKind::kText:
          t = v.AsText();
          break;
        // Only times get here, as the first pass refused the other kinds. They come in the order
        // they were formatted, so next_time finds the right end.
        default: {
          size_t from = next_time == 0 ? 0 : time_ends_[next_time - 1];
          t = std::string_view(times_).substr(from, time_ends_[next_time] - from);
          ++next_time;
          break;
        }
      }
      json::Node* n = heap_.NewNode(kind);
      n->refs = 1;
      // An empty text has nothing to copy, and the block pointer is null when the whole row has no
      // text.
      if (!t.empty()) {
        std::memcpy(text, t.data(), t.size());
        n->text = text;
        n->size = static_cast<uint32_t>(t.size());
        text += t.size();
      }
      *m++ = json::Member{const_cast<char*>(keys_[i].data()), static_cast<uint32_t>(keys_[i].size()), 0, n};
    }
    return true;
  }

 private:
  // The same test as in CopyRow; change both together, or equal cells would come out differently
  // by route.
  static bool IsBit(std::string_view b) { return b.size() == 1 && (b[0] == 0 || b[0] == 1); }

  // Refers into the target, which must outlive the copier.
  json::Heap& heap_;
  json::Node& arr_;
  // Views of the key bytes in the heap, shared by the members of all rows.
  std::vector<std::string_view> keys_;
  // Scratch space cleared for each row; it is a member so that its memory is reused.
  std::string times_;
  std::vector<size_t> time_ends_;
};

}  // namespace

Error JsonCopyFromRowAndColumnWithCb3(SuperValue& target, const SqlRow& row, const std::vector<std::string>& columns,
                                      const TPreProcessRecCB& cb) {
  // Checked before the target is touched. Extra columns are allowed: with three columns and two
  // cells, the third gives no member.
  if (columns.size() < row.size()) return Error(std::string(kErrColumnsLessThanRow));
  CopyRow(target, row, LowerNames(columns), cb);
  return Error::None();
}

Error JsonCopyFromRowAndColumnWithCb2(SuperValue& target, const SqlRow& row, const std::vector<std::string>& columns) {
  return JsonCopyFromRowAndColumnWithCb3(target, row, columns, nullptr);
}

Error JsonCopyFromRowsAndColumnWithCb3(SuperValue& target, const std::vector<SqlRow>& rows,
                                       const std::vector<std::string>& columns, const TPreProcessRecCB& cb) {
  // Without rows the target is left alone, not even made an array.
  if (rows.empty()) return Error::None();
  if (columns.size() < rows.front().size()) return Error(std::string(kErrColumnsLessThanRow));
  const std::vector<std::string> names = LowerNames(columns);
  std::optional<FlatRowCopier> flat;
  // A callback may rename or skip cells, and repeated names need the setters, so both rule out the
  // flat route.
  if (!cb && Distinct(names)) flat.emplace(target, names);
  for (const SqlRow& row : rows) {
    if (flat && flat->Copy(row)) continue;
    SuperValue obj = target.AppendObject();
    // Rows of one result share its width; a longer one is cut to the list.
    if (row.size() > columns.size()) {
      // Keeps CopyRow from reading past the end of the names.
      SqlRow cut(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(columns.size()));
      CopyRow(obj, cut, names, cb);
    } else {
      CopyRow(obj, row, names, cb);
    }
  }
  return Error::None();
}

Error JsonCopyFromRowsAndColumn2(SuperValue& target, const std::vector<SqlRow>& rows,
                                 const std::vector<std::string>& columns) {
  return JsonCopyFromRowsAndColumnWithCb3(target, rows, columns, nullptr);
}

}  // namespace gnss
