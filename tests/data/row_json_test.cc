/*
 * Checks how SQL rows become JSON: one row into an object, many rows into a list, and many rows
 * with a callback that can change each cell. Results are compared as text, so member order and the
 * difference between string, number and boolean count as well. Column names are lower-cased, and a
 * null cell writes no member.
 */
#include "data/row_json.h"

#include <gtest/gtest.h>

namespace gnss {
namespace {

// Makes a cell of the Bytes kind, used here for text as well as for single raw bytes.
SqlValue B(std::string s) {
  return SqlValue{AnyValue(Bytes{std::move(s)})};
}

std::string Json(const SuperValue& v) {
  return v.AsJSONBytes(true);
}

TEST(RowJsonTest, CellsBecomeMembersByKind) {
  // Built in the local zone, so the expected text holds in whatever zone the test runs.
  Time t = Time::FromCivil(2024, 3, 5, 7, 8, 9, 0, Zone::Local());
  Time frac = Time::FromCivil(2024, 3, 5, 7, 8, 9, 120000000, Zone::Local());
  // The raw bytes 1 and 0 become true and false, while the character "1" stays a string. An empty
  // byte cell gives "", but the null under FNote gives no member at all. The 120000000 nanoseconds
  // print as ".12", without trailing zeros.
  SqlRow row{B("5f0c1a2b3c4d5e6f70819203"), B("1"),     B(std::string(1, '\x01')),
             B(std::string(1, '\0')),       SqlValue{}, SqlValue{AnyValue(t)},
             SqlValue{AnyValue(frac)},      B("站点"),  SqlValue{AnyValue(int64_t{7})},
             SqlValue{AnyValue(2.5)},       B("")};
  std::vector<std::string> cols{"FID", "FState", "FMask", "FOff",  "FNote", "FTime",
                                "FMs", "FName",  "FInt",  "FReal", "FEmpty"};
  SuperValue obj;
  ASSERT_TRUE(JsonCopyFromRowAndColumnWithCb2(obj, row, cols).ok());
  EXPECT_EQ(Json(obj),
            "{\"fid\":\"5f0c1a2b3c4d5e6f70819203\",\"fstate\":\"1\",\"fmask\":true,\"foff\":false,"
            "\"ftime\":\"2024-03-05 07:08:09\",\"fms\":\"2024-03-05 07:08:09.12\",\"fname\":\"\\u7AD9\\u70B9\","
            "\"fint\":7,\"freal\":2.5,\"fempty\":\"\"}");
}

TEST(RowJsonTest, RepeatedColumnsOverwriteInPlaceAndNullsLeaveTheEarlierValue) {
  std::vector<std::string> cols{"FID", "fname", "FID", "FNAME"};
  // The second FID replaces "a" with "b" in the first position; the null under FNAME leaves "x" in
  // place.
  SqlRow row{B("a"), B("x"), B("b"), SqlValue{}};
  SuperValue obj;
  ASSERT_TRUE(JsonCopyFromRowAndColumnWithCb2(obj, row, cols).ok());
  EXPECT_EQ(Json(obj), "{\"fid\":\"b\",\"fname\":\"x\"}");
}

TEST(RowJsonTest, ListsGiveWhatEachRowGivesAlone) {
  const std::vector<std::vector<std::string>> column_lists{
      {"FID", "FName", "FFlag", "FTime"}, {"FID", "fname", "FID", "FNAME"},  // repeated names
  };
  Time t = Time::FromCivil(2024, 3, 5, 7, 8, 9, 0, Zone::Local());
  // With the repeated names, the last row first sets fid to "d" and fname to 4, then overwrites
  // them with "站" and "2". The row of nulls must still yield an empty object in the list.
  const std::vector<SqlRow> rows{{B("a"), B("x"), B(std::string(1, '\x01')), SqlValue{AnyValue(t)}},
                                 {B("b"), SqlValue{}, B(""), SqlValue{}},
                                 {SqlValue{}, SqlValue{}, SqlValue{}, SqlValue{}},
                                 {B("d"), SqlValue{AnyValue(int64_t{4})}, B("站"), B("2")}};
  for (const auto& cols : column_lists) {
    SuperValue list = NewSVObject().ForceArrayByPath("list");
    ASSERT_TRUE(JsonCopyFromRowsAndColumn2(list, rows, cols).ok());
    std::string each = "[";
    for (const SqlRow& row : rows) {
      SuperValue obj;
      ASSERT_TRUE(JsonCopyFromRowAndColumnWithCb2(obj, row, cols).ok());
      // The length exceeds one once a row has been added after the bracket, so the first row gets
      // no comma.
      if (each.size() > 1) each += ',';
      each += Json(obj);
    }
    EXPECT_EQ(Json(list), each + "]");
    // The members are ordinary members: they change and go like any other.
    list.ValueByIndex(0)->SetKeyValue("fid", "changed");
    list.ValueByIndex(0)->RemoveKey("fname");
    EXPECT_EQ(list.ValueByIndex(0)->StringByName("fid", ""), "changed");
    EXPECT_FALSE(list.ValueByIndex(0)->ValueByName("fname"));
  }
}

TEST(RowJsonTest, ShortColumnListsTouchNothing) {
  SuperValue obj;
  obj.SetKeyValue("keep", AnyValue(int64_t{1}));
  // Two cells but one name: the call fails before it writes "a", and the existing member stays.
  Error err = JsonCopyFromRowAndColumnWithCb2(obj, SqlRow{B("a"), B("b")}, {"a"});
  EXPECT_EQ(err.message(), "columns is less than row");
  EXPECT_EQ(Json(obj), "{\"keep\":1}");

  SuperValue list = NewSVObject().ForceArrayByPath("list");
  EXPECT_EQ(JsonCopyFromRowsAndColumn2(list, {SqlRow{B("a"), B("b")}}, {"a"}).message(), "columns is less than row");
  // The refused row leaves no empty element behind.
  EXPECT_EQ(list.Length(), 0);
  EXPECT_TRUE(JsonCopyFromRowsAndColumn2(list, {}, {}).ok());
}

TEST(RowJsonTest, CallbackRenamesReplacesAndSkips) {
  std::vector<std::string> cols{"FID", "FPass", "FState"};
  std::vector<SqlRow> rows{{B("a1"), B("secret"), B("1")}, {B("a2"), B("s2"), B("0")}};
  SuperValue list = NewSVObject().ForceArrayByPath("list");
  // The callback sees the name already lower-cased and can reach the whole original row by index;
  // row[2] is the FState cell.
  TPreProcessRecCB cb = [](SuperValue&, std::string& name, AnyValue& value, const SqlRow& row, bool& skip) {
    if (name == "fpass") skip = true;
    if (name == "fid") name = "id";
    // Replaces the text "1" or "0" with a boolean, which the plain conversion would have left as a
    // string.
    if (name == "fstate") value = AnyValue(row[2].AsString() == "1");
  };
  ASSERT_TRUE(JsonCopyFromRowsAndColumnWithCb3(list, rows, cols, cb).ok());
  EXPECT_EQ(Json(list), "[{\"id\":\"a1\",\"fstate\":true},{\"id\":\"a2\",\"fstate\":false}]");
}

}  // namespace
}  // namespace gnss
