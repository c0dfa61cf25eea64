/*
 * Tests the logger's XML configuration from the inside out: size and level texts first, then the
 * parser, then whole files loaded into a running logger. The parser hands texts on as they stand;
 * the loader decides what they mean and reports bad filters on standard error while the good ones
 * still get writers. The loading tests look at the output only after Close, since records may wait
 * in queues and buffers until then.
 */
#include "foundation/log_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace gnss {
namespace {

TEST(StrToNumSuffix, SizesWithUnitSuffixes) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // K, M and G in either case multiply by 1024 once, twice or three times, so 10M is 10 * 1024 *
  // 1024 = 10485760. One sign may lead and digits must follow. Malformed texts, fractions
  // included, give 0, the same result as a real zero such as 0M.
  const Case cases[] = {
      {"512", 512},
      {"100K", 100 * 1024},
      {"100k", 100 * 1024},
      {"10M", 10485760},
      {"10m", 10485760},
      {"1G", 1073741824},
      {"2g", 2147483648},
      {"K", 0},
      {"1.5M", 0},
      {"", 0},
      {"7", 7},
      {"-3K", -3072},
      {"+4", 4},
      {"12x", 0},
      {"abc", 0},
      {"0M", 0},
      {"+K", 0},
      {"--1", 0},
      {"+-5", 0},
      {"+-5K", 0},
      {"-+5", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(strToNumSuffix(c.text, 1024), c.want) << c.text;
}

TEST(XmlLevels, NamesAndTests) {
  EXPECT_EQ(XmlLogLevel("FINEST"), 0);
  EXPECT_EQ(XmlLogLevel("FINE"), 1);
  EXPECT_EQ(XmlLogLevel("DEBUG"), 2);
  EXPECT_EQ(XmlLogLevel("TRACE"), 3);
  EXPECT_EQ(XmlLogLevel("INFO"), 4);
  EXPECT_EQ(XmlLogLevel("WARNING"), 5);
  EXPECT_EQ(XmlLogLevel("ERROR"), 6);
  EXPECT_EQ(XmlLogLevel("CRITICAL"), 6);
  // Names match exactly: a leading space or lower case gives no level, and the loader then reports
  // the filter's level as unknown.
  EXPECT_EQ(XmlLogLevel(" DEBUG"), std::nullopt);
  EXPECT_EQ(XmlLogLevel("debug"), std::nullopt);
  EXPECT_EQ(XmlLogLevel(""), std::nullopt);
  EXPECT_EQ(XmlLogOp("EQ"), 1);
  EXPECT_EQ(XmlLogOp("LT"), 3);
  // A text that is no known name, the empty one of an absent element included, falls back to 2
  // without an error.
  EXPECT_EQ(XmlLogOp("eq"), 2);
  EXPECT_EQ(XmlLogOp(""), 2);
}

TEST(ParseLogXmlConfig, ReadsFiltersInOrderWithTextsAsTheyStand) {
  const char* doc = R"(<?xml version="1.0" encoding="utf-8"?>
<logging>
  <filter enabled="true">
    <tag>file</tag>
    <type>file</type>
    <level> DEBUG</level>
    <property name="filename">  log/%E/all.log
    </property>
    <property name="maxsize">10M</property>
    <unknown>ignored</unknown>
  </filter>
  <other><filter enabled="false"/></other>
  <filter>
    <type>console</type>
    <levelmatch>EQ</levelmatch>
    <level><![CDATA[ERR]]>OR<nested>x</nested></level>
  </filter>
</logging>)";
  auto [config, err] = ParseLogXmlConfig(doc);
  ASSERT_TRUE(err.ok()) << err.message();
  // Filters count directly under the root, so the one inside the element named other is left out
  // and two remain.
  ASSERT_EQ(config.Filter.size(), 2u);
  const xmlFilter& file = config.Filter[0];
  EXPECT_EQ(file.Enabled, "true");
  EXPECT_EQ(file.Tag, "file");
  EXPECT_EQ(file.Type, "file");
  EXPECT_EQ(file.Level, " DEBUG");
  EXPECT_EQ(file.LevelOp, "");
  ASSERT_EQ(file.Property.size(), 2u);
  EXPECT_EQ(file.Property[0].Name, "filename");
  // Blanks and the line break before the closing tag are part of the value; the parser trims
  // nothing.
  EXPECT_EQ(file.Property[0].Value, "  log/%E/all.log\n    ");
  EXPECT_EQ(file.Property[1].Name, "maxsize");
  EXPECT_EQ(file.Property[1].Value, "10M");
  const xmlFilter& console = config.Filter[1];
  // A missing enabled attribute gives an empty text, which the loader takes as enabled: the
  // console filter of the eight-thread test has none either.
  EXPECT_EQ(console.Enabled, "");
  EXPECT_EQ(console.Type, "console");
  EXPECT_EQ(console.LevelOp, "EQ");
  // CDATA and plain text of the element are joined, ERR and OR, while the text of the nested
  // element is left out.
  EXPECT_EQ(console.Level, "ERROR");
}

TEST(ParseLogXmlConfig, RefusesBrokenDocumentsAndForeignEncodings) {
  // The last two are well-formed plain ASCII and are refused for the encoding they declare. UTF-8
  // passes in capitals or mixed case, and so does a declaration that names no encoding.
  const char* bad[] = {
      "",
      "<logging><filter></logging>",
      "not xml at all",
      R"(<?xml version="1.0" encoding="GBK"?><logging/>)",
      R"(<?xml version="1.0" encoding="ISO-8859-1"?><logging/>)",
  };
  for (const char* doc : bad) EXPECT_FALSE(ParseLogXmlConfig(doc).ok()) << doc;
  EXPECT_TRUE(ParseLogXmlConfig(R"(<?xml version="1.0" encoding="UTF-8"?><x/>)").ok());
  EXPECT_TRUE(ParseLogXmlConfig(R"(<?xml version="1.0" encoding="Utf-8"?><x/>)").ok());
  EXPECT_TRUE(ParseLogXmlConfig(R"(<?xml version="1.0"?><x/>)").ok());
}

using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

// A separator at the end adds no empty line: "a\r\nb\r\n" split at "\r\n" gives a and b, and an
// empty text gives no lines. The line counts below rely on that.
std::vector<std::string> Lines(const std::string& text, const std::string& separator = "\n") {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + separator.size();
  }
  return lines;
}

// The lines of one thread, in file order.
std::vector<std::string> LinesOf(const std::vector<std::string>& lines, const std::string& thread_tag) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.find(thread_tag) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(LogXmlConfiguration, TwoFileFiltersAndAConsoleWithEightThreads) {
  TempDir dir;
  // Lower-case false switches the never.log filter off, but False with a capital leaves the
  // err.log filter on. The format of that second filter stands between blanks and a line break,
  // which the loader must strip.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<logging>
  <filter enabled="true">
    <tag>all</tag>
    <type>file</type>
    <level>DEBUG</level>
    <property name="filename">)" +
                          (dir / "log/%E/all.log") + R"(</property>
    <property name="format">%L %P %M</property>
    <property name="cachesize">64K</property>
  </filter>
  <filter enabled="False">
    <type>file</type>
    <level>ERROR</level>
    <property name="filename">)" +
                          (dir / "log/%E/err.log") + R"(</property>
    <property name="format"> %L %P %M
    </property>
  </filter>
  <filter enabled="false">
    <type>file</type>
    <property name="filename">)" +
                          (dir / "never.log") + R"(</property>
  </filter>
  <filter>
    <type>console</type>
    <level>WARNING</level>
    <levelmatch>EQ</levelmatch>
    <property name="format">console %L %M</property>
  </filter>
</logging>)";
  WriteFileText(dir / "log.xml", xml);

  auto logger = NewSafeLogger(1024);
  logger->SetCloseDrainLimit(kMinute);  // a loaded machine must not lose records here
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(SafeLoggerLoadXmlConfiguration(*logger, dir / "log.xml").ok());
  // The disabled filter has no level at all, and still nothing may be reported about it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  ::testing::internal::CaptureStdout();
  {
    // Leaving this block joins the threads, so each record has been handed to the logger before
    // Close.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kPerThread; ++i) {
          switch (i % 4) {
            case 0:
              logger->Debugf("t%d n%d", t, i);
              break;
            case 1:
              logger->InfoTypef("SQL", "t%d n%d", t, i);
              break;
            case 2:
              logger->WarnTypef("SQL", "t%d n%d", t, i);
              break;
            case 3:
              logger->ErrTypef("DB", "t%d n%d", t, i);
              break;
          }
        }
      });
    }
  }
  // The 64K cache of all.log may still hold lines here; Close has to write them out before the
  // files are read, and must finish the console output before the capture ends.
  logger->Close();
  const std::string console = ::testing::internal::GetCapturedStdout();

  const std::string day = FmtELongDate(Time::Now());
  const auto all_plain = Lines(ReadFileText(dir / ("log/" + day + "/all.log")), "\r\n");
  const auto all_sql = Lines(ReadFileText(dir / ("log/" + day + "/all-SQL.log")), "\r\n");
  const auto all_db = Lines(ReadFileText(dir / ("log/" + day + "/all-DB.log")), "\r\n");
  const auto err_db = Lines(ReadFileText(dir / ("log/" + day + "/err-DB.log")), "\r\n");
  // A type's file appears only once a record passes the filter, and the DB records alone reach
  // ERROR here.
  EXPECT_FALSE(std::filesystem::exists(dir / ("log/" + day + "/err.log")));
  EXPECT_FALSE(std::filesystem::exists(dir / ("log/" + day + "/err-SQL.log")));
  EXPECT_FALSE(std::filesystem::exists(dir / "never.log"));
  // Of 8 * 400 = 3200 records a quarter has no type, 800 lines; SQL takes two of the four cases,
  // 1600; DB takes the last, 800.
  EXPECT_EQ(all_plain.size(), size_t{kThreads * kPerThread / 4});
  EXPECT_EQ(all_sql.size(), size_t{kThreads * kPerThread / 2});
  EXPECT_EQ(all_db.size(), size_t{kThreads * kPerThread / 4});
  // Holds only if the second filter's format lost its surrounding blanks, as the first one's has
  // none.
  EXPECT_EQ(err_db, all_db);
  const auto console_lines = Lines(console, "\r\n");
  // EQ lets WARNING through alone; a test for at least that level would add the 800 errors.
  EXPECT_EQ(console_lines.size(), size_t{kThreads * kPerThread / 4});

  // Order is checked within a thread, not between threads, whose records may mix in any way.
  for (int t = 0; t < kThreads; ++t) {
    const std::string tag = "t" + std::to_string(t) + " ";
    std::vector<std::string> plain, sql, db, warn;
    for (int i = 0; i < kPerThread; ++i) {
      const std::string msg = tag + "n" + std::to_string(i);
      switch (i % 4) {
        case 0:
          plain.push_back("DEBG  " + msg);
          break;
        case 1:
          sql.push_back("INFO SQL " + msg);
          break;
        case 2:
          sql.push_back("WARN SQL " + msg);
          warn.push_back("console WARN " + msg);
          break;
        case 3:
          db.push_back("EROR DB " + msg);
          break;
      }
    }
    EXPECT_EQ(LinesOf(all_plain, tag), plain) << tag;
    EXPECT_EQ(LinesOf(all_sql, tag), sql) << tag;
    EXPECT_EQ(LinesOf(all_db, tag), db) << tag;
    EXPECT_EQ(LinesOf(console_lines, tag), warn) << tag;
  }
}

TEST(LogXmlConfiguration, BadFiltersAreReportedAndSkipped) {
  TempDir dir;
  const std::string path = dir / "log.xml";
  // Filter by filter: a file without a filename and an unknown type get no writer, while a console
  // with an unknown level and a file with an unknown property are kept. The load as a whole still
  // succeeds.
  WriteFileText(path, R"(<logging>
  <filter><type>file</type><level>INFO</level><property name="format">x</property></filter>
  <filter><type>syslog</type><level>INFO</level></filter>
  <filter><type>console</type><level> DEBUG</level><property name="colour">red</property></filter>
  <filter><type>file</type><level>INFO</level>
    <property name="filename">)" +
                          (dir / "a.log") + R"(</property><property name="rotate">1</property></filter>
</logging>)");
  auto logger = NewSafeLogger(16);
  ::testing::internal::CaptureStderr();
  Error err = SafeLoggerLoadXmlConfiguration(*logger, path);
  const std::string report = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(report, "LoadConfiguration: Error: Required property \"filename\" for file filter missing in " + path +
                        "\n" + "LoadConfiguration: Error: Could not load XML configuration in " + path +
                        ": unknown filter type \"syslog\"\n" +
                        "LoadConfiguration: Error: Required child <level> for filter has unknown value in " + path +
                        ":  DEBUG\n" +
                        "LoadConfiguration: Warning: Unknown property \"colour\" for console filter in " + path + "\n" +
                        "LoadConfiguration: Warning: Unknown property \"rotate\" for file filter in " + path + "\n");
  ::testing::internal::CaptureStdout();
  logger->Debugf("below info");
  logger->Infof("at info");
  logger->Close();
  const std::string console = ::testing::internal::GetCapturedStdout();
  // The console filter's unknown level became INFO, at least.
  EXPECT_EQ(console.find("below info"), std::string::npos) << console;
  EXPECT_NE(console.find("] [INFO] at info ("), std::string::npos) << console;
  EXPECT_NE(ReadFileText(dir / "a.log").find("] [INFO] at info ("), std::string::npos);
}

TEST(LogXmlConfiguration, UnreadableOrBrokenFilesAddNoWriter) {
  TempDir dir;
  WriteFileText(dir / "broken.xml", "<logging><filter>");
  // A folder can be opened for reading but the read itself fails, so this case reaches the second
  // message rather than the first.
  std::filesystem::create_directories(dir / "folder.xml");
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {dir / "missing.xml", "LoadConfiguration: Error: Could not open \"" + (dir / "missing.xml") + "\" for reading: "},
      {dir / "folder.xml", "LoadConfiguration: Error: Could not read \"" + (dir / "folder.xml") + "\": "},
      {dir / "broken.xml",
       "LoadConfiguration: Error: Could not parse XML configuration in \"" + (dir / "broken.xml") + "\": "},
  };
  for (const Case& c : cases) {
    auto logger = NewSafeLogger(16);
    Error err = SafeLoggerLoadXmlConfiguration(*logger, c.path);
    ASSERT_FALSE(err.ok()) << c.path;
    // rfind from position 0 can match only at the very start, so this compares the prefix and
    // leaves the detail after it open.
    EXPECT_EQ(err.message().rfind(c.prefix, 0), 0u) << err.message();
    EXPECT_EQ(err.message().back(), '\n');
    logger->Close();
  }
}

TEST(LogXmlConfiguration, UnusableFileFallsBackToTheConsole) {
  TempDir dir;
  WriteFileText(dir / "log.xml", "<logging><filter><type>file</type>");
  auto logger = NewSafeLogger(16);
  ::testing::internal::CaptureStderr();
  // This call prints the load error itself and leaves the logger with a console writer that takes
  // DEBUG as well.
  ConfigureLoggerFromFile(*logger, dir / "log.xml");
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.rfind("LoadConfiguration: Error: Could not parse XML configuration in ", 0), 0u) << report;
  ::testing::internal::CaptureStdout();
  logger->Debugf("still logged");
  logger->Close();
  const std::string console = ::testing::internal::GetCapturedStdout();
  const std::string date = FmtLongDate(Time::Now());
  EXPECT_EQ(console.rfind("[" + date + " ", 0), 0u) << console;
  EXPECT_NE(console.find("] [DEBG] still logged ("), std::string::npos) << console;
  EXPECT_EQ(console.substr(console.size() - 3), ")\r\n");
}

TEST(LogXmlConfiguration, TheExecutablesFolderComesFirst) {
  TempDir dir;
  // Without a log.xml in the given folder the working folder is tried, and the result is then the
  // bare name. The expected value therefore depends on where the tests are run.
  EXPECT_EQ(FindLogConfigFile(dir.path().string()), std::filesystem::exists("log.xml") ? "log.xml" : "");
  WriteFileText(dir / "log.xml", "<logging/>");
  EXPECT_EQ(FindLogConfigFile(dir.path().string()), dir / "log.xml");
}

}  // namespace
}  // namespace gnss
