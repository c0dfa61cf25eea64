#include "data/data_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "foundation/format.h"
#include "support/log_capture.h"
#include "support/mysql_fixture.h"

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
  EXPECT_TRUE(conn->Close().ok());
  ConfigDatasourceAll("open-bad", "u:p@tcp(127.0.0.1:1)/logs?x=1", "nodriver", "", "", "");
  EXPECT_TRUE(GetDBConn("open-bad").err);
}

class DataSourceDatabases : public gnss::testing::MysqlTest {
 protected:
  // SELECT DATABASE() on a connection of the data source.
  static std::string DatabaseOf(Result<std::unique_ptr<DBConn>> opened) {
    if (!opened.ok()) return "open failed: " + opened.err.message();
    auto [value, err] = opened.value->GetFirstVal("SELECT DATABASE()");
    (void)opened.value->Close();  // the answer is read; closing a pool loses nothing
    if (err) return "query failed: " + err.message();
    return value ? value->AsString() : "no row";
  }
};

TEST_F(DataSourceDatabases, HostGnssAndDataReachTheirDatabases) {
  const std::string gnss_db = database_ + "_gnss";
  // A name with dashes as the session database's, of this test alone: the
  // session database itself is in use by other test programs meanwhile.
  const std::string named = "reze-rad-" + database_;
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
  EXPECT_TRUE(admin->Close().ok());
}

// ---- the data-source file ----

// A private folder for the "executable" and the working directory of one test.
class DataSourceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            Sprintf("gnss-ds-%d-%d", static_cast<int64_t>(getpid()), g_sequence.fetch_add(1));
    std::filesystem::create_directories(root_ / "exe" / "config");
    std::filesystem::create_directories(root_ / "work" / "config");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ / "work");
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
  }
  std::vector<std::string> Candidates() const { return DataSourceConfigCandidates((root_ / "exe").string()); }
  void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // A file that registers the id "where-<name>".
  static std::string FileFor(const std::string& name) {
    return Sprintf(R"({"datasource":[{"id":"where-%s","connstring":"u:p@tcp(h:1)/%s?x=1"}]})", name, name);
  }

  static std::atomic<int> g_sequence;
  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
};
std::atomic<int> DataSourceFiles::g_sequence{0};

TEST_F(DataSourceFiles, SearchOrderAndTheUnparsableFileThatStopsIt) {
  const char* names[] = {"exe", "exe-config", "work", "work-config"};
  struct Case {
    std::vector<int> present;  // candidate positions that hold a file
    int broken;                // the position whose file does not parse, or -1
    int loaded;                // the position expected to load, or -1
  };
  const Case cases[] = {
      {{0, 2}, -1, 0},  // both folders: the executable's wins
      {{1, 2}, -1, 1},  // the executable's config folder before the working directory
      {{2, 3}, -1, 2},  // the working directory before its config folder
      {{3}, -1, 3},     // the last candidate alone
      {{0, 2}, 0, -1},  // the first file does not parse: the search stops there
      {{1, 3}, 3, 1},   // a broken later file is never read
  };
  for (const auto& c : cases) {
    auto candidates = Candidates();
    for (const char* name : names) RemoveDatasource(std::string("where-") + name);
    for (const auto& p : candidates) std::filesystem::remove(p);
    for (int p : c.present) Write(candidates[p], p == c.broken ? "{\"datasource\":[" : FileFor(names[p]));

    auto [count, err] = LoadDataSourceConfigFromCandidates(candidates);
    for (int p = 0; p < 4; ++p) {
      bool expected = p == c.loaded;
      EXPECT_EQ(!GetConnString(std::string("where-") + names[p]).empty(), expected) << names[p];
    }
    if (c.loaded < 0) {
      EXPECT_TRUE(err) << "a broken first file must end the search";
      EXPECT_EQ(count, 0);
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(count, 1);
    }
  }
  for (const auto& p : Candidates()) std::filesystem::remove(p);
  auto [count, err] = LoadDataSourceConfigFromCandidates(Candidates());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(err.message(), "找不到对应的配置文件[datasource.config.json].");
}

TEST_F(DataSourceFiles, EntriesOfTheFile) {
  std::string path = (root_ / "work" / "ds.json").string();
  auto [missing, missing_err] = LoadDataSourceConfigFromFile(path);
  EXPECT_EQ(missing_err.message(), Sprintf("配置文件(%s)不存在.", path));

  Write(path, R"({"datasource":{
      "a":{"id":"file-a","connstring":"u:p@tcp(h:1)/a?x=1","field-prefix":"`","field-suffix":"`"},
      "b":{"id":"file-b","connstring":"u:p@tcp(h:1)/b?x=1","drivername":"mysql","dbtype":""},
      "c":{"connstring":"u:secret-pass@tcp(h:1)/c?x=1","note":"no id","connstring":"u:second-secret@tcp(h:1)/c"},
      "d":{"id":"file-a","connstring":""}}})");
  gnss::testing::LogCapture capture;
  auto [count, err] = LoadDataSourceConfigFromFile(path);
  std::string log;
  for (const auto& line : capture.log().lines()) log += line.message + "\n";
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(count, 3);                     // the entry without id is not counted; the removing one is
  EXPECT_EQ(GetConnString("file-a"), "");  // removed by the later entry
  configrec b;
  ASSERT_TRUE(GetDatasource("file-b", &b));
  EXPECT_EQ(b.driverName, "mysql");
  EXPECT_EQ(b.dbtype, "mysql");
  EXPECT_NE(log.find("加载失败"), std::string::npos) << log;
  EXPECT_NE(log.find("no id"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-pass"), std::string::npos) << "the connection string must never be logged: " << log;
  EXPECT_EQ(log.find("second-secret"), std::string::npos) << "nor a second copy of it: " << log;
  EXPECT_NE(log.find(Sprintf("加载数据源:3,配置文件[%s]", path)), std::string::npos) << log;

  // A file of the wrong shape registers nothing, not even its good entries,
  // and its error names the file and the place, never a value.
  RemoveDatasource("file-b");
  Write(path, R"({"datasource":[{"id":"file-b","connstring":"u:p@tcp(h:1)/b?x=1"},)"
              R"({"id":"file-c","connstring":"u:secret-pass@tcp(h:1)/c","dbtype":["mysql"]}]})");
  auto [refused, refused_err] = LoadDataSourceConfigFromFile(path);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(refused_err.message(), Sprintf("配置文件[%s]的配置项datasource的第2项的dbtype不是文本", path));
  EXPECT_EQ(GetConnString("file-b"), "");
  EXPECT_EQ(GetConnString("file-c"), "");

  Write(path, R"({"datasource":[{"id":"file-c","connstring":"u:secret-pass@tcp(h:1)/c)");
  auto [cut, cut_err] = LoadDataSourceConfigFromFile(path);
  EXPECT_EQ(cut, 0);
  EXPECT_TRUE(cut_err.message().starts_with(Sprintf("加载数据源配置文件[%s]出现异常:", path))) << cut_err.message();
  EXPECT_EQ(cut_err.message().find("secret"), std::string::npos) << cut_err.message();

  Write(path, R"({"other":[]})");
  auto [none, none_err] = LoadDataSourceConfigFromFile(path);
  EXPECT_EQ(none_err.message(), Sprintf("配置文件[%s]中没有数据源", path));
  EXPECT_EQ(none, 0);
}

}  // namespace
}  // namespace gnss
