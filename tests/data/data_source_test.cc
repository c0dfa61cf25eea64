#include "data/data_source.h"

#include <gtest/gtest.h>

namespace gnss {
namespace {

TEST(DataSourceRegistry, AddReplaceKeepAndRemove) {
  EXPECT_TRUE(ConfigDatasourceAll("reg-a", "u:p@tcp(h:1)/one?x=1", "mysql", "", "`", "`"));
  configrec rec;
  ASSERT_TRUE(GetDatasource("reg-a", &rec));
  EXPECT_EQ(rec.dbtype, "mysql");  // an empty dbtype is the driver name
  EXPECT_EQ(GetDBConfigFieldPrefixAndSuffix("reg-a"), std::make_pair(std::string("`"), std::string("`")));

  // Same connection string, driver and dbtype: the first prefix and suffix stay.
  EXPECT_FALSE(ConfigDatasourceAll("reg-a", "u:p@tcp(h:1)/one?x=1", "mysql", "mysql", "[", "]"));
  EXPECT_EQ(GetDBConfigFieldPrefixAndSuffix("reg-a").first, "`");

  // A different dbtype replaces the whole entry.
  EXPECT_TRUE(ConfigDatasourceAll("reg-a", "u:p@tcp(h:1)/one?x=1", "mysql", "mariadb", "[", "]"));
  ASSERT_TRUE(GetDatasource("reg-a", &rec));
  EXPECT_EQ(rec.dbtype, "mariadb");
  EXPECT_EQ(rec.field_prefix, "[");

  // Ids are exact and case-sensitive.
  EXPECT_EQ(GetConnString("REG-A"), "");
  EXPECT_EQ(GetDBConfigFieldPrefixAndSuffix("REG-A"), std::make_pair(std::string(), std::string()));

  // An empty connection string removes the entry.
  EXPECT_FALSE(ConfigDatasourceAll("reg-a", "", "mysql", "", "", ""));
  EXPECT_EQ(GetConnString("reg-a"), "");
  EXPECT_FALSE(RemoveDatasource("reg-a"));
}

TEST(DataSourceRegistry, DatabaseNameOfConnectionString) {
  const std::pair<const char*, const char*> cases[] = {
      {"u:p@tcp(127.0.0.1:3306)/logs?charset=utf8", "logs"},
      {"u:p@tcp(127.0.0.1:3306)/?charset=utf8", ""},
      {"u:p@tcp(127.0.0.1:3306)/logs", ""},  // no "?"
      {"logs?x=1", ""},                      // no "/"
      {"u:p?w@tcp(h)/logs?x=1", ""},         // "?" before "/"
      {"u:p@unix(/tmp/s)/logs?x=1", "tmp/s)/logs"},
  };
  for (const auto& [conn, name] : cases) EXPECT_EQ(GetDBNameFromConnString(conn), name) << conn;
}

TEST(DataSourceRegistry, PlainDatabaseNames) {
  for (const char* ok : {"reze-rad-uzeve-zazi", "gnss_2024", "A$b", "x"}) EXPECT_TRUE(IsPlainDBName(ok)) << ok;
  for (const char* bad : {"", "db?allowAllFiles=true", "a/b", "u@h", "a b", "a.b", "名字", "a;b"}) {
    EXPECT_FALSE(IsPlainDBName(bad)) << bad;
  }
  EXPECT_TRUE(IsPlainDBName(std::string(64, 'a')));
  EXPECT_FALSE(IsPlainDBName(std::string(65, 'a')));
}

}  // namespace
}  // namespace gnss
