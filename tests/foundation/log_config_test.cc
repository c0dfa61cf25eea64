#include "foundation/log_config.h"

#include <gtest/gtest.h>

namespace gnss {
namespace {

TEST(StrToNumSuffix, SizesWithUnitSuffixes) {
  struct Case {
    const char* text;
    int64_t want;
  };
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
  EXPECT_EQ(XmlLogLevel(" DEBUG"), std::nullopt);
  EXPECT_EQ(XmlLogLevel("debug"), std::nullopt);
  EXPECT_EQ(XmlLogLevel(""), std::nullopt);
  EXPECT_EQ(XmlLogOp("EQ"), 1);
  EXPECT_EQ(XmlLogOp("LT"), 3);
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
  ASSERT_EQ(config.Filter.size(), 2u);
  const xmlFilter& file = config.Filter[0];
  EXPECT_EQ(file.Enabled, "true");
  EXPECT_EQ(file.Tag, "file");
  EXPECT_EQ(file.Type, "file");
  EXPECT_EQ(file.Level, " DEBUG");
  EXPECT_EQ(file.LevelOp, "");
  ASSERT_EQ(file.Property.size(), 2u);
  EXPECT_EQ(file.Property[0].Name, "filename");
  EXPECT_EQ(file.Property[0].Value, "  log/%E/all.log\n    ");
  EXPECT_EQ(file.Property[1].Name, "maxsize");
  EXPECT_EQ(file.Property[1].Value, "10M");
  const xmlFilter& console = config.Filter[1];
  EXPECT_EQ(console.Enabled, "");
  EXPECT_EQ(console.Type, "console");
  EXPECT_EQ(console.LevelOp, "EQ");
  EXPECT_EQ(console.Level, "ERROR");
}

TEST(ParseLogXmlConfig, RefusesBrokenDocumentsAndForeignEncodings) {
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

}  // namespace
}  // namespace gnss
