/*
 * Builds SQL text in two ways. RecUpdateUpbuilder holds named values in the order they were first
 * set and writes them as literals into INSERT, UPDATE and DELETE statements; update and delete
 * return an empty string when they have no usable condition. SQLBuilder appends pieces in call
 * order and collects the values for "?" places beside the text, so the order of calls decides both
 * the statement and the order of its parameters.
 */
#include "data/sql_builder.h"

#include "data/sql_literal.h"
#include "foundation/format.h"
#include "foundation/panic.h"
#include "foundation/text_tools.h"

namespace gnss {
namespace {

// SetValue swaps a text equal to this for the current time, so the time is that of the set, not of
// the build.
constexpr std::string_view kNowMarker = "$now$";

// A name counts as listed where a ';' follows it. In "name;id;" the name "id" is found at 5 and
// the ';' at 7 confirms it. The last name needs its closing ';' too, which NormaliseNameList adds.
bool OnNameList(const std::string& list, std::string_view name) {
  if (list.empty()) return false;
  for (size_t pos = list.find(name); pos != std::string::npos; pos = list.find(name, pos + 1)) {
    if (pos + name.size() < list.size() && list[pos + name.size()] == ';') return true;
  }
  return false;
}

std::string NormaliseNameList(std::string names) {
  if (names.empty() || names.back() != ';') names += ';';
  return names;
}

}  // namespace

// One ';' anywhere makes it the only separator: "a,b;c" gives "a,b" and "c", while "a,b" gives "a"
// and "b".
std::vector<std::string> SplitKeyList(std::string_view keys) {
  return SplitAt(keys, keys.find(';') != std::string_view::npos ? ';' : ',');
}

// Both go together, since index_ holds positions in vals_. Hooks and ignore lists stay set.
void RecUpdateUpbuilder::Clear() {
  vals_.clear();
  index_.clear();
}

// Setting a name again replaces the value but keeps its place: a, b, a is written as a, b with the
// later value of a.
void RecUpdateUpbuilder::Store(std::string name, AnyValue value) {
  auto it = index_.find(name);
  if (it != index_.end()) {
    vals_[it->second].second = std::move(value);
    return;
  }
  // The size before the append is the new entry's position, and the name is copied here before the
  // next line moves it away.
  index_.emplace(name, vals_.size());
  vals_.emplace_back(std::move(name), std::move(value));
}

void RecUpdateUpbuilder::SetValue(std::string name, AnyValue value) {
  if (OnSetValue) OnSetValue(name, value);
  if (value.IsText() && value.AsText() == kNowMarker) value = AnyValue(Time::Now());
  Store(std::move(name), std::move(value));
}

// An odd count panics before anything is stored. A pair whose name is not a text is skipped, and
// the pairs after it are still taken.
RecUpdateUpbuilder& RecUpdateUpbuilder::SetValues(std::span<const AnyValue> pairs) {
  if (pairs.size() % 2 != 0) Panic("kv Pairs 长度必须是双数");
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (!pairs[i].IsText()) continue;
    std::string name = pairs[i].AsText();
    AnyValue value = pairs[i + 1];
    if (OnSetValue) OnSetValue(name, value);
    Store(std::move(name), std::move(value));
  }
  return *this;
}

void RecUpdateUpbuilder::SetIgnoreUpdateFields(std::string names) {
  ignoreUpFields = NormaliseNameList(std::move(names));
}

void RecUpdateUpbuilder::SetIgnoreInsertFields(std::string names) {
  ingoreInsertFields = NormaliseNameList(std::move(names));
}

// Null means the name was not set; a name set to none gives a pointer to that none value. The
// pointer leads into vals_, so don't keep it across a later set or Clear.
const AnyValue* RecUpdateUpbuilder::Value(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &vals_[it->second].second;
}

std::string RecUpdateUpbuilder::FieldSQLV(std::string_view name) const {
  std::string out = FieldPrefix;
  out += name;
  out += FieldSuffix;
  return out;
}

// Writes one "name=value" for a SET list or a condition. With use_hook, the convert hook may
// change the name and value first, and its result tells whether the value is already SQL text.
void RecUpdateUpbuilder::AppendAssignment(std::string& out, const std::string& name, const AnyValue& value,
                                          bool is_condition, bool use_hook) const {
  auto append = [&](const std::string& n, const AnyValue& v, bool is_sql) {
    out += FieldPrefix;
    out += n;
    out += FieldSuffix;
    // In SQL "= NULL" matches no row, so a condition needs IS NULL; in a SET list the '=' form is
    // the right one. The test comes after the hook, so it sees the converted value.
    if (is_condition && v.IsNone()) {
      out += " IS NULL";
      return;
    }
    out += '=';
    if (is_sql)
      AppendValueText(out, v);
    else
      AppendSQLVal(out, v);
  };
  if (!use_hook || !OnConvertSQLValueFunc) {
    append(name, value, false);
    return;
  }
  // The hook works on copies: the stored field stays as it is.
  std::string n = name;
  AnyValue v = value;
  bool is_sql = OnConvertSQLValueFunc(n, v);
  append(n, v, is_sql);
}

// With keys "a,b" and b set to none, the result is a=<literal> AND b IS NULL. Keys without a
// stored value are passed over, so BuildDelete and BuildUpdate run CheckKeyFields first to keep a
// missing key from widening the condition.
std::string RecUpdateUpbuilder::BuildWhere(std::string_view keys) const {
  std::string out;
  bool first = true;
  for (const std::string& key : SplitKeyList(keys)) {
    const AnyValue* v = Value(key);
    if (v == nullptr) continue;
    if (!first) out += " AND ";
    first = false;
    AppendAssignment(out, key, *v, true, true);
  }
  return out;
}

// Uses every stored value and leaves the convert hook out, unlike BuildWhere.
std::string RecUpdateUpbuilder::BuildWhereWithAll() const {
  std::string out;
  for (const auto& [name, value] : vals_) {
    if (!out.empty()) out += " AND ";
    AppendAssignment(out, name, value, true, false);
  }
  return out;
}

// Passes only when each non-empty key has a stored value and there is at least one such key, so ""
// and ";" both fail.
Error RecUpdateUpbuilder::CheckKeyFields(std::string_view keys) const {
  bool any = false;
  for (const std::string& key : SplitKeyList(keys)) {
    if (key.empty()) continue;  // the piece after a closing separator
    if (Value(key) == nullptr) return Error(std::string(kErrKeyValuesMissing));
    any = true;
  }
  if (!any) return Error(std::string(kErrKeyValuesMissing));
  return Error::None();
}

std::string RecUpdateUpbuilder::BuildDelete(std::string_view table, std::string_view keys) {
  // Runs first because the hook gets this builder and may change the values that the checks and
  // the condition then read.
  if (BeforeBuildFunc) BeforeBuildFunc(*this, kBuildDelete);
  std::string cond;
  if (!keys.empty()) {
    if (CheckKeyFields(keys)) return "";
    cond = BuildWhere(keys);
  } else {
    // Without keys, all stored values together pick the rows.
    cond = BuildWhereWithAll();
  }
  // With no stored values there is no condition, and no statement is given rather than a DELETE of
  // the whole table.
  if (cond.empty()) return "";
  std::string out = "DELETE FROM ";
  out += table;
  out += "  WHERE ";
  out += cond;
  return out;
}

std::string RecUpdateUpbuilder::BuildUpdate(std::string_view table, std::string_view keys) {
  if (BeforeBuildFunc) BeforeBuildFunc(*this, kBuildUpdate);
  // Empty keys fail here, so an UPDATE, unlike a DELETE, needs its keys named.
  if (CheckKeyFields(keys)) return "";
  std::string cond = BuildWhere(keys);
  if (cond.empty()) return "";
  std::vector<std::string> key_parts = SplitKeyList(keys);
  std::string out = "UPDATE ";
  out += table;
  out += " SET ";
  bool first = true;
  for (const auto& [name, value] : vals_) {
    // Key fields pick the row and are not assigned.
    bool is_key = false;
    for (const std::string& k : key_parts) is_key = is_key || k == name;
    if (is_key || OnNameList(ignoreUpFields, name)) continue;
    if (!first) out += ',';
    first = false;
    AppendAssignment(out, name, value, false, true);
  }
  // Nothing was left to assign: with values id and name, key "id" and "name" on the ignore list,
  // the result is empty.
  if (first) return "";
  out += " WHERE ";
  out += cond;
  return out;
}

// Columns and values grow side by side in two strings joined at the end, so each field must add to
// both. Without fields, table t gives "INSERT INTO t () VALUES()".
std::string RecUpdateUpbuilder::BuildInsert(std::string_view table) {
  if (BeforeBuildFunc) BeforeBuildFunc(*this, kBuildInsert);
  std::string cols = "INSERT INTO ";
  cols += table;
  cols += " (";
  std::string vals = " VALUES(";
  bool first = true;
  for (const auto& [name, value] : vals_) {
    // Tested with the stored name, before the hook can change it.
    if (OnNameList(ingoreInsertFields, name)) continue;
    if (!first) {
      cols += ',';
      vals += ',';
    }
    first = false;
    if (!OnConvertSQLValueFunc) {
      cols += FieldPrefix;
      cols += name;
      cols += FieldSuffix;
      AppendSQLVal(vals, value);
      continue;
    }
    std::string n = name;
    AnyValue v = value;
    // Must run before the column is written, as it may rename it.
    bool is_sql = OnConvertSQLValueFunc(n, v);
    cols += FieldSQLV(n);
    if (is_sql)
      AppendValueText(vals, v);
    else
      AppendSQLVal(vals, v);
  }
  cols += ')';
  cols += vals;
  cols += ')';
  return cols;
}

SQLBuilder& SQLBuilder::From(std::string_view table) {
  sb_ += " FROM ";
  sb_ += table;
  return *this;
}

SQLBuilder& SQLBuilder::Where() {
  sb_ += " WHERE ";
  whereflag_ = 1;
  return *this;
}

SQLBuilder& SQLBuilder::And() {
  sb_ += " AND ";
  return *this;
}

// Looks only at whether there is text yet, so the first condition in an empty builder gets no AND.
SQLBuilder& SQLBuilder::CheckAnd() {
  if (!sb_.empty()) sb_ += " AND ";
  return *this;
}

SQLBuilder& SQLBuilder::Add(std::string_view text) {
  sb_ += text;
  return *this;
}

SQLBuilder& SQLBuilder::Equal(std::string_view name, const AnyValue& value) {
  sb_ += name;
  if (value.IsNone()) {
    sb_ += " IS NULL";
  } else {
    sb_ += '=';
    AppendSQLVal(sb_, value);
  }
  return *this;
}

// A none value adds neither a "?" nor a parameter, which keeps the two counts equal.
SQLBuilder& SQLBuilder::EqualParam(std::string_view name, const AnyValue& value) {
  sb_ += name;
  if (value.IsNone()) {
    sb_ += " IS NULL";
  } else {
    sb_ += "=?";
    params_.push_back(value);
  }
  return *this;
}

// The text must hold one "?" per value, in the same order; the count is not checked here.
SQLBuilder& SQLBuilder::AddParam(std::string_view text, std::initializer_list<AnyValue> values) {
  sb_ += text;
  params_.insert(params_.end(), values.begin(), values.end());
  return *this;
}

SQLBuilder& SQLBuilder::AddParams(std::string_view text, std::span<const AnyValue> values) {
  sb_ += text;
  params_.insert(params_.end(), values.begin(), values.end());
  return *this;
}

SQLBuilder& SQLBuilder::OrderBy(std::string_view text) {
  sb_ += " ORDER BY ";
  sb_ += text;
  return *this;
}

// The offset comes first: Limit(20, 10) skips 20 rows and returns up to 10.
SQLBuilder& SQLBuilder::Limit(int64_t offset, int64_t count) {
  sb_ += Sprintf(" LIMIT %d, %d ", offset, count);
  return *this;
}

// Starts over with the given text. Old parameters belonged to the old text and are dropped, so
// those for any "?" in the new one must be added afterwards.
SQLBuilder& SQLBuilder::Reset(std::string_view text) {
  sb_ = std::string(text);
  params_.clear();
  std::string upper = sb_;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Sets the flag as Where() would when the text already has the word in any letter case, as in
  // "select * from t where a=1".
  whereflag_ = !sb_.empty() && upper.find("WHERE") != std::string::npos ? 1 : 0;
  return *this;
}

}  // namespace gnss
