#include "data/data_source.h"

#include <gtest/gtest.h>

#include "data/mysql_fixture.h"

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

TEST(DataSourceOpen, ErrorsOfUnknownSourcesAndBadDatabaseNames) {
  EXPECT_EQ(GetDBConn("nowhere").err.message(), "nowhere对应的配置不完整, 连接字符串为空");
  EXPECT_EQ(GetDBConnVarDBName("nowhere", "x").err.message(), "[nowhere]对应的配置不完整, 连接字符串为空");
  ConfigDatasourceAll("open-bad", "u:p@tcp(127.0.0.1:1)/logs?x=1", "mysql", "", "", "");
  // Names that would add options, credentials or hosts to the connection.
  for (const char* bad : {"logs?allowAllFiles=true", "other@tcp(evil:3306)/x", "a/b", "a b", "x&tls=false"}) {
    auto [conn, err] = GetDBConnVarDBName("open-bad", bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(conn, nullptr) << bad;
  }
  // Opening makes no connection yet, so a dead address still opens.
  auto [conn, err] = GetDBConn("open-bad");
  ASSERT_TRUE(err.ok()) << err.message();
  conn->Close();
  ConfigDatasourceAll("open-bad", "u:p@tcp(127.0.0.1:1)/logs?x=1", "nodriver", "", "", "");
  EXPECT_TRUE(GetDBConn("open-bad").err);
}

class DataSourceDatabases : public gnss::testing::MysqlTest {
 protected:
  // SELECT DATABASE() on a connection of the data source.
  static std::string DatabaseOf(Result<std::unique_ptr<DBConn>> opened) {
    if (!opened.ok()) return "open failed: " + opened.err.message();
    auto [value, err] = opened.value->GetFirstVal("SELECT DATABASE()");
    opened.value->Close();
    if (err) return "query failed: " + err.message();
    return value ? value->AsString() : "no row";
  }
};

TEST_F(DataSourceDatabases, HostGnssAndDataReachTheirDatabases) {
  const std::string gnss_db = database_ + "_gnss";
  const std::string named = "reze-rad-uzeve-zazi";
  auto admin = Connect();
  ASSERT_NE(admin, nullptr);
  MustExec(*admin, "CREATE DATABASE " + gnss_db);
  MustExec(*admin, "CREATE DATABASE IF NOT EXISTS `" + named + "`");

  ASSERT_TRUE(
      ConfigDatasourceAll("host", gnss::testing::MysqlConnString(database_, "parseTime=true"), "mysql", "", "", ""));
  ASSERT_TRUE(
      ConfigDatasourceAll("gnss", gnss::testing::MysqlConnString(gnss_db, "charset=utf8mb4"), "mysql", "", "", ""));
  const std::string data_conn = gnss::testing::MysqlConnString("logs", "charset=utf8mb4");
  ASSERT_TRUE(ConfigDatasourceAll("data", data_conn, "mysql", "", "", ""));

  EXPECT_EQ(DatabaseOf(GetDBConn("host")), database_);
  EXPECT_EQ(DatabaseOf(GetDBConn("gnss")), gnss_db);
  EXPECT_EQ(DatabaseOf(GetDBConnVarDBName("data", named)), named);
  EXPECT_EQ(DatabaseOf(GetDBConnVarDBName("host", "")), database_);  // an empty name changes nothing
  EXPECT_EQ(GetConnString("data"), data_conn);                       // the registry keeps the string as loaded

  // The placeholder form reaches the same database.
  ASSERT_TRUE(
      ConfigDatasourceAll("data", gnss::testing::MysqlConnString("$dbname$", "charset=utf8mb4"), "mysql", "", "", ""));
  EXPECT_EQ(DatabaseOf(GetDBConnVarDBName("data", named)), named);

  MustExec(*admin, "DROP DATABASE " + gnss_db);
  MustExec(*admin, "DROP DATABASE `" + named + "`");
  admin->Close();
}

}  // namespace
}  // namespace gnss
