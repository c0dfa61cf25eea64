/*
 * Checks, as exact text, the SQL that RecUpdateUpbuilder writes from stored name and value pairs,
 * and the SELECT text that SQLBuilder joins up piece by piece. A builder keeps its fields between
 * builds, so most tests fill one once and then ask it for several statements. An empty string is
 * the builder's way of refusing a statement, and the cases for missing keys rest on that. Hooks
 * may change a field when it is set, when it is converted or just before a build. SQLBuilder also
 * gathers placeholder values, which have to stay in step with the question marks in its text.
 */
#include "data/sql_builder.h"

#include <gtest/gtest.h>

#include "data/sql_literal.h"
#include "foundation/panic.h"

namespace gnss {
namespace {

// Integer width decides the quoting: the int64 prints bare as 1, the int32 as '3'. An unset value
// becomes NULL in a SET or VALUES list but IS NULL in a condition, since comparing with = NULL
// matches no row in SQL.
TEST(RecUpdateUpbuilderTest, BuildsTheExactStatements) {
  RecUpdateUpbuilder b;
  b.SetValue("fid", int64_t{1});
  b.SetValue("fname", "x");
  b.SetValue("fnote", AnyValue());
  b.SetValue("fcnt", int32_t{3});
  // The key field goes to the WHERE part alone and is left out of SET.
  EXPECT_EQ(b.BuildUpdate("t", "fid"), "UPDATE t SET fname='x',fnote=NULL,fcnt='3' WHERE fid=1");
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (fid,fname,fnote,fcnt) VALUES(1,'x',NULL,'3')");
  EXPECT_EQ(b.BuildDelete("t", "fid"), "DELETE FROM t  WHERE fid=1");
  // With no key list, a delete puts every stored field into its condition.
  EXPECT_EQ(b.BuildDelete("t", ""), "DELETE FROM t  WHERE fid=1 AND fname='x' AND fnote IS NULL AND fcnt='3'");
  // Conditions follow the order of the key list, not the order in which the fields were set.
  EXPECT_EQ(b.BuildWhere("fnote,fid"), "fnote IS NULL AND fid=1");

  // Setting a name again keeps its place and replaces the value.
  b.SetValue("fid", int64_t{2});
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (fid,fname,fnote,fcnt) VALUES(2,'x',NULL,'3')");

  b.FieldPrefix = "`";
  b.FieldSuffix = "`";
  EXPECT_EQ(b.BuildWhere("fid"), "`fid`=2");

  RecUpdateUpbuilder empty;
  EXPECT_EQ(empty.BuildInsert("t"), "INSERT INTO t () VALUES()");
  // No fields means no condition, so the result is empty rather than a delete of the whole table.
  EXPECT_EQ(empty.BuildDelete("t", ""), "");
}

TEST(RecUpdateUpbuilderTest, KeyListsAndMissingKeys) {
  EXPECT_EQ(SplitKeyList("a,b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitKeyList("a;b"), (std::vector<std::string>{"a", "b"}));
  // A semicolon anywhere makes it the one separator, so the comma stays inside the second name.
  // Blanks are not trimmed either, as the next case shows.
  EXPECT_EQ(SplitKeyList("a;b,c"), (std::vector<std::string>{"a", "b,c"}));
  EXPECT_EQ(SplitKeyList(" a"), (std::vector<std::string>{" a"}));

  RecUpdateUpbuilder b;
  b.SetValue("fid", int64_t{1});
  b.SetValue("fname", "x");
  // A condition for a query takes the keys that are there.
  EXPECT_EQ(b.BuildWhere("fid;ftype"), "fid=1");
  // The absent key comes first here, which shows that skipping it leaves no stray AND at the
  // front.
  EXPECT_EQ(b.BuildWhere("ftype;fid"), "fid=1");
  EXPECT_EQ(b.BuildWhere("ftype"), "");
  // A write on part of its keys would hit every row sharing the given ones.
  EXPECT_EQ(b.BuildUpdate("t", "fid;ftype"), "");
  EXPECT_EQ(b.BuildDelete("t", "fid;ftype"), "");
  EXPECT_EQ(b.CheckKeyFields("fid;ftype").message(), kErrKeyValuesMissing);
  EXPECT_TRUE(b.CheckKeyFields("fid;").ok());  // a closing separator adds no key
  // An empty list is an error for this check, although BuildDelete accepts one as meaning all
  // fields.
  EXPECT_FALSE(b.CheckKeyFields("").ok());
  EXPECT_EQ(b.BuildUpdate("t", "fid;"), "UPDATE t SET fname='x' WHERE fid=1");

  RecUpdateUpbuilder keys_only;
  keys_only.SetValue("fid", int64_t{1});
  // With fid used up as the key, nothing is left to set, so no UPDATE is written.
  EXPECT_EQ(keys_only.BuildUpdate("t", "fid"), "");
  RecUpdateUpbuilder no_key;
  no_key.SetValue("fname", "x");
  EXPECT_EQ(no_key.BuildUpdate("t", "fid"), "");
}

TEST(RecUpdateUpbuilderTest, IgnoreListsMatchAsSubstrings) {
  RecUpdateUpbuilder b;
  b.SetValue("fid", int64_t{1});
  b.SetValue("id", int64_t{5});
  b.SetValue("fname", "x");
  b.SetIgnoreInsertFields("fid");  // stored as "fid;", which also holds "id;"
  // Ignoring fid drops id as well, because "id;" is found inside "fid;". A field whose name ends
  // another ignored name is lost with it.
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (fname) VALUES('x')");
  b.SetIgnoreUpdateFields("fname;");
  // The update list is separate from the insert list: id, ignored for inserts, is still written
  // here.
  EXPECT_EQ(b.BuildUpdate("t", "fid"), "UPDATE t SET id=5 WHERE fid=1");
  b.SetIgnoreUpdateFields("");
  EXPECT_EQ(b.BuildUpdate("t", "fid"), "UPDATE t SET id=5,fname='x' WHERE fid=1");
}

TEST(RecUpdateUpbuilderTest, SettersAndNow) {
  RecUpdateUpbuilder b;
  Time before = Time::Now();
  // SetValue turns this marker text into the current time, while SetValues further down stores the
  // same characters as plain text.
  b.SetValue("ftime", "$now$");
  ASSERT_EQ(b.Value("ftime")->kind(), ValueKind::kTime);
  // The bound lies one second before the first clock reading, so a stored time cut to whole
  // seconds would still pass.
  EXPECT_FALSE(b.Value("ftime")->AsTime().Before(before.Add(-kSecond)));
  EXPECT_EQ(ToSQLVal(*b.Value("ftime")).size(), 21u);  // '2024-03-05 07:08:09'

  b.SetValues({"ftime", "$now$"});
  EXPECT_EQ(ToSQLVal(*b.Value("ftime")), "'$now$'");

  RecUpdateUpbuilder pairs;
  // The pair whose name is the number 1 is skipped, leaving only a=2.
  pairs.SetValues({1, "x", "a", 2});
  ASSERT_EQ(pairs.Values().size(), 1u);
  EXPECT_EQ(pairs.Values()[0].first, "a");
  EXPECT_EQ(*pairs.Value("a"), AnyValue(2));
  try {
    pairs.SetValues({"b", 1, "c"});
    ADD_FAILURE() << "an odd count must raise";
  } catch (const PanicFault& fault) {
    EXPECT_EQ(DescribeFault(std::current_exception()).value, "kv Pairs 长度必须是双数");
  }
  // The count is checked before anything is stored, so the complete pair b=1 ahead of the odd item
  // leaves no trace.
  EXPECT_EQ(pairs.Value("b"), nullptr);

  pairs.Clear();
  EXPECT_TRUE(pairs.Values().empty());
}

TEST(RecUpdateUpbuilderTest, HooksRenameConvertAndAddFields) {
  RecUpdateUpbuilder b;
  // Runs while a value is being set and may rewrite both name and value, so what it leaves is what
  // gets stored. FID is kept as fid, which is why the key list "fid" finds it later.
  b.OnSetValue = [](std::string& name, AnyValue& value) {
    if (name == "FID") name = "fid";
    if (value.IsText() && value.AsText() == "trim me ") value = AnyValue("trimmed");
  };
  // Runs while a statement is being written. Returning true puts the text in as it stands, giving
  // POINT(1 2) without quotes; returning false leaves the value to the normal quoting.
  b.OnConvertSQLValueFunc = [](std::string& name, AnyValue& value) {
    if (name != "fpos") return false;
    name = "fgeom";
    value = AnyValue("POINT(" + value.AsText() + ")");
    return true;  // already SQL
  };
  std::vector<int> kinds;
  // Called once per build with the kind of statement, before the fields are read, so a field set
  // here appears in that same statement. The second build replaces fupdated=1 by 2 instead of
  // adding a second column.
  b.BeforeBuildFunc = [&kinds](RecUpdateUpbuilder& self, int kind) {
    kinds.push_back(kind);
    self.SetValue("fupdated", int64_t{kind});
    return true;
  };
  b.SetValue("FID", int64_t{9});
  b.SetValue("fname", "trim me ");
  b.SetValue("fpos", "1 2");
  EXPECT_EQ(b.BuildUpdate("t", "fid"), "UPDATE t SET fname='trimmed',fgeom=POINT(1 2),fupdated=1 WHERE fid=9");
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (fid,fname,fgeom,fupdated) VALUES(9,'trimmed',POINT(1 2),2)");
  EXPECT_EQ(b.BuildDelete("t", "fid"), "DELETE FROM t  WHERE fid=9");
  EXPECT_EQ(kinds, (std::vector<int>{kBuildUpdate, kBuildInsert, kBuildDelete}));
  // The stored values are untouched by the convert hook.
  EXPECT_EQ(*b.Value("fpos"), AnyValue("1 2"));
}

TEST(SQLBuilderTest, AssemblesSelectsWithPlaceholderValues) {
  SQLBuilder q;
  q.SelectFields("fid", "fname").From("t").Where().Equal("fa", int64_t{1}).And().Equal("fb", AnyValue());
  // CheckAnd writes AND here because a condition already stands in the text. The values go to the
  // parameter list and leave only question marks behind.
  q.CheckAnd().EqualParam("fc", "x'y").And().AddParam("fd between ? and ?", {int64_t{1}, int64_t{5}});
  q.OrderBy("fid desc").Limit(20, 10);
  EXPECT_EQ(q.String(),
            "SELECT fid,fname FROM t WHERE fa=1 AND fb IS NULL AND fc=? AND fd between ? and ? ORDER BY fid desc "
            "LIMIT 20, 10 ");
  // Values keep the order of their question marks, and x'y stays unescaped because it never enters
  // the SQL text.
  EXPECT_EQ(q.Params(), (std::vector<AnyValue>{"x'y", int64_t{1}, int64_t{5}}));
  EXPECT_EQ(q.Whereflag(), 1);
  EXPECT_EQ(q.Len(), q.String().size());

  SQLBuilder c;
  // The first CheckAnd meets an empty text and adds nothing; the second adds AND even though
  // Whereflag is still 0. Fields puts in no space of its own, hence b=2x.
  c.CheckAnd().Add("a=1").CheckAnd().AddAny("b=2").Fields("x");
  EXPECT_EQ(c.String(), "a=1 AND b=2x");
  EXPECT_EQ(c.Whereflag(), 0);

  // Reset takes the flag from the new text, 1 when it holds a where and 0 when not, and drops the
  // gathered parameters.
  q.Reset("select * from t where a=1");
  EXPECT_EQ(q.Whereflag(), 1);
  EXPECT_TRUE(q.Params().empty());
  q.Reset("select 1");
  EXPECT_EQ(q.Whereflag(), 0);
  q.Reset("");
  EXPECT_EQ(q.Len(), 0u);
}

}  // namespace
}  // namespace gnss
