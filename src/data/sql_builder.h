// Statement builders: RecUpdateUpbuilder turns named field values into an
// INSERT, UPDATE or DELETE or a key condition; SQLBuilder assembles SELECT
// texts piece by piece and keeps the values of its "?" placeholders beside
// the text. Fields are written in the order in which they were first set, so
// the same input always gives the same text.
// Plain objects owned by one thread; nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/any_value.h"
#include "foundation/result.h"

namespace gnss {

// Statement kinds handed to BeforeBuildFunc.
inline constexpr int kBuildUpdate = 1;
inline constexpr int kBuildInsert = 2;
inline constexpr int kBuildDelete = 3;

// The message of a statement whose key fields are not all given.
inline constexpr std::string_view kErrKeyValuesMissing = "需要指定更新主键的值";

// Splits a key list at ";" when it holds one, else at ",". Parts are kept as
// they stand.
std::vector<std::string> SplitKeyList(std::string_view keys);

class RecUpdateUpbuilder {
 public:
  using BeforeBuildHook = std::function<bool(RecUpdateUpbuilder& builder, int kind)>;
  using SetValueHook = std::function<void(std::string& name, AnyValue& value)>;
  // True: the (possibly changed) value already is SQL text, written unchanged.
  using ConvertHook = std::function<bool(std::string& name, AnyValue& value)>;

  // Informational fields for the hooks; the builds take their key list and
  // table as arguments.
  std::string KeyFields;
  std::string Uptablename;
  std::string FieldPrefix;
  std::string FieldSuffix;
  std::map<std::string, int> fieldTypeMap;

  BeforeBuildHook BeforeBuildFunc;
  SetValueHook OnSetValue;
  ConvertHook OnConvertSQLValueFunc;

  void Clear();
  // Stores the value (after OnSetValue); the text "$now$" becomes the current
  // local time.
  void SetValue(std::string name, AnyValue value);
  // Name, value, name, value, ...; a pair whose name is not a text is
  // skipped; "$now$" is stored as it stands. An odd count is a programming
  // fault (Panic "kv Pairs 长度必须是双数"), raised before
  // anything is stored.
  RecUpdateUpbuilder& SetValues(std::span<const AnyValue> pairs);
  RecUpdateUpbuilder& SetValues(std::initializer_list<AnyValue> pairs) {
    return SetValues(std::span<const AnyValue>(pairs.begin(), pairs.size()));
  }
  // Name lists such as "fid;fname;"; a name is on it when it, followed by
  // ";", occurs anywhere in the list.
  void SetIgnoreUpdateFields(std::string names);
  void SetIgnoreInsertFields(std::string names);

  // The stored value, or nullptr.
  const AnyValue* Value(std::string_view name) const;
  // Stored fields in the order in which they were first set.
  const std::vector<std::pair<std::string, AnyValue>>& Values() const { return vals_; }

  std::string FieldSQLV(std::string_view name) const;
  // The AND-joined condition over the listed keys that have a value.
  std::string BuildWhere(std::string_view keys) const;
  // The AND-joined condition over every stored field.
  std::string BuildWhereWithAll() const;
  // None when every part of the key list has a stored value; else the error
  // kErrKeyValuesMissing. An UPDATE or DELETE on part of its keys would touch
  // every row that shares the given ones, so the builds refuse it.
  Error CheckKeyFields(std::string_view keys) const;

  // The empty text means no statement: no key value, keys only partly given,
  // or (UPDATE) nothing to set besides the keys.
  std::string BuildDelete(std::string_view table, std::string_view keys);
  std::string BuildUpdate(std::string_view table, std::string_view keys);
  std::string BuildInsert(std::string_view table);

 private:
  void Store(std::string name, AnyValue value);
  // Appends column=value through the convert hook (skipped when !use_hook);
  // in a condition a none value gives column IS NULL.
  void AppendAssignment(std::string& out, const std::string& name, const AnyValue& value, bool is_condition,
                        bool use_hook) const;

  std::string ignoreUpFields;
  std::string ingoreInsertFields;
  std::vector<std::pair<std::string, AnyValue>> vals_;
  std::unordered_map<std::string, size_t> index_;
};

class SQLBuilder {
 public:
  template <class... Names>
  SQLBuilder& SelectFields(const Names&... names) {
    sb_ += "SELECT ";
    return Fields(names...);
  }
  template <class... Names>
  SQLBuilder& Fields(const Names&... names) {
    bool first = true;
    ((AppendField(std::string_view(names), first)), ...);
    return *this;
  }
  SQLBuilder& From(std::string_view table);
  SQLBuilder& Where();
  SQLBuilder& And();
  SQLBuilder& CheckAnd();
  SQLBuilder& Add(std::string_view text);
  SQLBuilder& AddAny(std::string_view text) { return Add(text); }
  // name=literal, or name IS NULL for none.
  SQLBuilder& Equal(std::string_view name, const AnyValue& value);
  // name=? with the value kept as a placeholder value, or name IS NULL.
  SQLBuilder& EqualParam(std::string_view name, const AnyValue& value);
  // A fragment holding "?" placeholders, with their values in order.
  SQLBuilder& AddParam(std::string_view text, std::initializer_list<AnyValue> values);
  SQLBuilder& AddParams(std::string_view text, std::span<const AnyValue> values);
  // Another builder's text and placeholder values, appended.
  SQLBuilder& Append(const SQLBuilder& other) { return AddParams(other.sb_, other.params_); }
  // For a text written elsewhere that already holds a WHERE clause.
  SQLBuilder& SetWhereflag(int flag) {
    whereflag_ = flag;
    return *this;
  }
  SQLBuilder& OrderBy(std::string_view text);
  SQLBuilder& Limit(int64_t offset, int64_t count);
  // The text becomes exactly `text` and the placeholder values are dropped.
  SQLBuilder& Reset(std::string_view text);

  size_t Len() const { return sb_.size(); }
  const std::string& String() const { return sb_; }
  // The values of the text's placeholders, in text order.
  const std::vector<AnyValue>& Params() const { return params_; }
  int Whereflag() const { return whereflag_; }

 private:
  void AppendField(std::string_view name, bool& first) {
    if (!first) sb_ += ',';
    first = false;
    sb_ += name;
  }

  std::string sb_;
  int whereflag_ = 0;
  std::vector<AnyValue> params_;
};

}  // namespace gnss
