#include "data/dsn.h"

#include <gtest/gtest.h>

namespace gnss {
namespace {

TEST(DsnTest, ParsesTheStoredForms) {
  struct Case {
    std::string text;
    std::string user, password, net, host;
    int port;
    std::string socket, database;
  };
  const Case cases[] = {
      {"svc:secret@tcp(127.0.0.1:3306)/gnss_host?charset=utf8mb4&parseTime=true&loc=Local", "svc", "secret", "tcp",
       "127.0.0.1", 3306, "", "gnss_host"},
      // Passwords may hold "/", "@", ":" and "?": the database follows the last
      // "/", the credentials end at the last "@".
      {"u:p/a@ss:w?d@tcp(db.local:3307)/logs", "u", "p/a@ss:w?d", "tcp", "db.local", 3307, "", "logs"},
      {"u@unix(/run/mysqld/mysqld.sock)/host", "u", "", "unix", "localhost", 0, "/run/mysqld/mysqld.sock", "host"},
      {"/only_db", "", "", "tcp", "127.0.0.1", 3306, "", "only_db"},
      {"root@tcp(10.0.0.5)/", "root", "", "tcp", "10.0.0.5", 3306, "", ""},
      {"u:p@tcp([::1]:3310)/x", "u", "p", "tcp", "::1", 3310, "", "x"},
      // Parameter values may hold "/" too: the database part ends at the "?".
      {"u:p@tcp(h:1)/db?x=a/b/c&loc=UTC", "u", "p", "tcp", "h", 1, "", "db"},
      {"u:p/w@unix(/run/my.sock)/db?x=/tmp/a", "u", "p/w", "unix", "localhost", 0, "/run/my.sock", "db"},
      // An empty port is the default port, as no port is.
      {"u:p@tcp(db:)/x", "u", "p", "tcp", "db", 3306, "", "x"},
      {"u:p@tcp([::1]:)/x", "u", "p", "tcp", "::1", 3306, "", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [d, err] = ParseDSN(c.text);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(d.user, c.user);
    EXPECT_EQ(d.password, c.password);
    EXPECT_EQ(d.net, c.net);
    EXPECT_EQ(d.host, c.host);
    EXPECT_EQ(d.port, c.port);
    EXPECT_EQ(d.socket, c.socket);
    EXPECT_EQ(d.database, c.database);
    // What is written back parses to the same address.
    auto [again, again_err] = ParseDSN(d.String());
    ASSERT_TRUE(again_err.ok()) << d.String() << ": " << again_err.message();
    EXPECT_EQ(again.address, d.address);
    EXPECT_EQ(again.port, d.port);
    EXPECT_EQ(again.host, d.host);
  }
  auto [d, err] = ParseDSN("u:p@tcp(h:1)/db?x=a/b/c&y=%2F");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(d.Param("x"), "a/b/c");
  EXPECT_EQ(d.Param("y"), "/");
}

TEST(DsnTest, AcceptsOnlyCharsetsInWhichLiteralsAreSafe) {
  for (const char* ok : {"utf8mb4", "utf8", "latin1", "ascii", "binary", "UTF8MB4", "utf8mb4,utf8"}) {
    auto [d, err] = ParseDSN(std::string("u:p@tcp(h:1)/db?charset=") + ok);
    EXPECT_TRUE(err.ok()) << ok << ": " << err.message();
  }
  // Multi-byte charsets whose characters may end in the byte of a backslash.
  for (const char* bad : {"gbk", "big5", "gb18030", "cp932", "sjis", "utf8mb4,gbk", "utf16"}) {
    auto [d, err] = ParseDSN(std::string("u:p@tcp(h:1)/db?charset=") + bad);
    EXPECT_EQ(err.message(), "invalid DSN: charset not supported (use utf8mb4, utf8, latin1, ascii or binary)") << bad;
  }
}

TEST(DsnTest, ReadsTheConnectionParameters) {
  auto [d, err] = ParseDSN(
      "svc:secret@tcp(127.0.0.1:3306)/gnss_host?charset=utf8mb4,utf8&parseTime=true&loc=Local&timeout=1m30s&"
      "readTimeout=500ms&writeTimeout=2.5s&other=a%20b");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(d.charset, "utf8mb4");
  EXPECT_TRUE(d.parse_time);
  EXPECT_EQ(d.loc, Zone::Local());
  EXPECT_EQ(d.timeout, 90 * kSecond);
  EXPECT_EQ(d.read_timeout, 500 * kMillisecond);
  EXPECT_EQ(d.write_timeout, 2500 * kMillisecond);
  EXPECT_EQ(d.Param("other"), "a b");

  auto [plain, err2] = ParseDSN("u@tcp(h:1)/db");
  ASSERT_TRUE(err2.ok());
  EXPECT_FALSE(plain.parse_time);
  EXPECT_EQ(plain.loc, Zone::Utc());
  EXPECT_EQ(plain.charset, "utf8mb4");
}

TEST(DsnTest, RejectsBadStringsWithoutShowingThePassword) {
  const char* bad[] = {
      "svc:secret@tcp(127.0.0.1:3306)",             // no database slash
      "svc:secret@tcp(127.0.0.1:3306/db",           // address not closed
      "svc:secret@tcp(127.0.0.1:99999)/db",         // port out of range
      "svc:secret@udp(127.0.0.1:1)/db",             // unknown network
      "svc:secret@tcp(h:1)/db?parseTime=maybe",     // not a boolean
      "svc:secret@tcp(h:1)/db?timeout=10parsecs",   // not a duration
      "svc:secret@tcp(h:1)/db?loc=Mars%2FOlympus",  // unknown zone
      "svc:secret@tcp(h:1)/db?charset",             // parameter without value
      "svc:secret#tcp(127.0.0.1:3306)/db",          // "@" mistyped: all before "(" reads as network
      "svc:secret(127.0.0.1:3306)/db",              // "@" missing
      "svc:secret@tcp(h:secret)/db",                // port is no number
      "svc:secret@tcp(h:1)/db?secret",              // parameter without value
      "svc:secret@tcp(h:1)/db?x=%zzsecret",         // bad escape
      "svc:secret@tcp(h:1)/db?charset=secret",      // unknown charset
      "svc:secret@tcp(h:1)/db?loc=secret",          // unknown zone
      "svc:secret@tcp(h:1)/db?parseTime=secret",    // not a boolean
      "svc:secret@tcp(h:1)/db?timeout=secret",      // not a duration
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto [d, err] = ParseDSN(text);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.message().find("secret"), std::string::npos) << err.message();
  }
}

TEST(DsnTest, MasksThePasswordInEveryForm) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"svc:secret@tcp(127.0.0.1:3306)/gnss_host?charset=utf8mb4",
       "svc:***@tcp(127.0.0.1:3306)/gnss_host?charset=utf8mb4"},
      {"u:p/a@ss@tcp(h:1)/db", "u:***@tcp(h:1)/db"},
      {"u@tcp(h:1)/db", "u@tcp(h:1)/db"},
      {"svc:secret@tcp(127.0.0.1:3306", "svc:***@tcp(127.0.0.1:3306"},  // does not parse
      {"svc:secret", "svc:***"},
      {"svc:secret@tcp(h:1)/db?x=a/b", "svc:***@tcp(h:1)/db?x=a/b"},
      {"svc:secret#tcp(127.0.0.1:3306)/db", "svc:***"},  // does not parse
  };
  for (const Case& c : cases) EXPECT_EQ(MaskDSN(c.text), c.masked) << c.text;

  auto [d, err] = ParseDSN("svc:secret@tcp(h:1)/db?loc=Local");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(d.Masked(), "svc:***@tcp(h:1)/db?loc=Local");
  EXPECT_EQ(d.String(), "svc:secret@tcp(h:1)/db?loc=Local");
}

TEST(DsnTest, WritesBackWhatItRead) {
  auto [d, err] = ParseDSN("svc:p%w@tcp(h:1)/db?loc=Asia%2FShanghai2&x=1");
  // loc must name a zone the process knows; this one does not.
  EXPECT_FALSE(err.ok());
  auto [d2, err2] = ParseDSN("svc:p/w@tcp(h:1)/db?x=a%2Fb&y=2");
  ASSERT_TRUE(err2.ok());
  d2.database = "other";
  auto [d3, err3] = ParseDSN(d2.String());
  ASSERT_TRUE(err3.ok());
  EXPECT_EQ(d3.password, "p/w");
  EXPECT_EQ(d3.database, "other");
  EXPECT_EQ(d3.Param("x"), "a/b");
  EXPECT_EQ(d3.Param("y"), "2");
}

}  // namespace
}  // namespace gnss
