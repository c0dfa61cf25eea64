/*
 * Exercises the building of configuration texts from templates, without a database or a
 * connection. Placeholders are replaced one after another in a fixed order, each step working on
 * the result of the step before, so a value can itself be changed by a later step. The lookups
 * find the project of a config id and the reverse in a parsed list. The last test runs the whole
 * path: find the project, read the ports, fill the template and wrap it as an array.
 */
#include "station/config_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/super_value.h"
#include "station/config_records.h"
#include "station/data_src_conf_dis.h"
#include "support/json_text.h"

namespace gnss {
namespace {

// Every project placeholder once, separated by "|".
const char kEveryProjectPlaceholder[] =
    "$cmdconfigid$|$topiccmdconfigid$|$cmdproject$|$topiccmdproject$|$zubdc$|$configid$|$remoteaddr$|"
    "$obs_filter$|$brdc_obs$|$brdc_eph$|$port1$|$port2$|$pro_conf_project$|$configid_pro$|$topic_pack_obs$|"
    "$topic_pack_obs_filter$|$topic_pack_eph$";

// Values are JSON-escaped when they are put in, so a template may place them between quotes and
// stay valid JSON. The template's own text is not touched.
TEST(ProjectTemplateTest, FillsEachPlaceholderInItsOrder) {
  struct Case {
    const char* name;
    // The four short members are passed in this order after the template. In the first case o is
    // 7001 and fills $remoteaddr$ and $port1$, and e is 7002 and fills $port2$.
    std::string text, c, p, o, e, want;
  };
  // For a value holding a placeholder the order decides. $pro_conf_project$ first becomes
  // "$configid_pro$", which a later step turns into C9. In the reverse case "$cmdconfigid$"
  // arrives after its own step has run and stays. Empty ports leave the colon in front of them.
  const std::vector<Case> cases = {
      {"every placeholder", kEveryProjectPlaceholder, "C1", "P1", "7001", "7002",
       "core-cmd-C1|/cmd/C1|core-cmd-P1|/cmd/project/P1|zub-dc-P1|yq.vrs.obs-C1|127.0.0.1:7001|C1-BRDC-OBS|"
       "C1-BRDC-OBS|C1-BRDC-EPH|:7001|:7002|P1|C1|C1-PACK-OBS|C1-PACK-OBS|C1-PACK-EPH"},
      {"every occurrence", R"({"a":"$port1$","b":"$port1$"})", "C1", "P1", "7001", "7002",
       R"({"a":":7001","b":":7001"})"},
      {"no ports", "$remoteaddr$ $port1$ $port2$", "C1", "P1", "", "", "127.0.0.1: : :"},
      {"no project", "$cmdproject$ $topiccmdproject$ $zubdc$", "C1", "", "1", "2", "core-cmd- /cmd/project/ zub-dc-"},
      // A value holding a later placeholder is changed by that later step,
      // one holding an earlier one is not.
      {"later placeholder in a value", "$pro_conf_project$", "C9", "$configid_pro$", "1", "2", "C9"},
      {"earlier placeholder in a value", "$configid_pro$", "$cmdconfigid$", "P1", "1", "2", "$cmdconfigid$"},
      {"unknown and unmatched dollars stay", "$unknown$ $port1 $$", "C1", "P1", "1", "2", "$unknown$ $port1 $$"},
      {"empty template", "", "C1", "P1", "1", "2", ""},
      // Values are put in JSON-escaped; others come out byte for byte.
      {"quote and backslash escaped", R"({"p":"$pro_conf_project$","c":"$configid_pro$"})", R"(C\1)", R"(P"1","x":"y)",
       "1", "2", R"({"p":"P\"1\",\"x\":\"y","c":"C\\1"})"},
      {"control characters escaped", "$pro_conf_project$", "C1", "a\tb\nc\x01", "1", "2", "a\\tb\\nc\\u0001"},
      {"UTF-8 and slashes kept", "$pro_conf_project$|$topiccmdproject$", "C1", "北京/站", "1", "2",
       "北京/站|/cmd/project/北京/站"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FillProjectTemplate(c.text, c.c, c.p, c.o, c.e), c.want) << c.name;
  }
}

// The caller's pairs are applied first, then the fixed placeholders filled from the names. A
// placeholder that is in neither group stays in the text.
TEST(StationTemplateTest, LeadingPlaceholdersFirstThenTheFixedTail) {
  const std::string text =
      "$type1$,$type2$,$type3$,$obsflag$,$ephflag$,$rtcmposiflag$,$id_pull$,$connstring$,$topic_pull$,$id_pack$,"
      "$mountpoint$,$topic_pack_obs$,$topic_pack_eph$,$id_rtcm$,$zubdc$,$zuboutput$,$outputpro$";
  StationTemplateNames names{"C1", "P1", "M1", "ntrip://u:p@host:2101/M1"};
  // True gives the three type names of a running chain, and false gives NONE for each.
  TemplateValues leading = StationTypeValues(true);
  leading.push_back({"$obsflag$", "1"});
  leading.push_back({"$ephflag$", "0"});
  leading.push_back({"$rtcmposiflag$", "1"});
  // Gives $id_pull$ the text C1-PULL-M1. The fixed part gives $topic_pull$ the same text, so the
  // two agree.
  leading.push_back(StationIdPullValue(names));
  EXPECT_EQ(FillStationTemplate(text, leading, names),
            "ntrip.clt,zub.vrs.rtcm.pacakge,gnss.rtcm.analyzer,1,0,1,C1-PULL-M1,ntrip://u:p@host:2101/M1,C1-PULL-M1,"
            "C1-PACK-M1,M1,C1-PACK-OBS,C1-PACK-EPH,C1-RTCM-M1,zub-dc-P1,/cmd/wsoutput,P1");

  // A stopped chain, without the placeholders the caller leaves out.
  EXPECT_EQ(FillStationTemplate("$type1$ $type2$ $type3$ $rtcmposiflag$", StationTypeValues(false), names),
            "NONE NONE NONE $rtcmposiflag$");

  // A connection text naming a later placeholder is filled by that step,
  // after its own quotes were escaped.
  StationTemplateNames tricky{"C1", "P1", "M1", "$mountpoint$ \"q\""};
  // The connection text is escaped to $mountpoint$ \"q\" as it is put in; the later step then
  // turns its placeholder into M1 and leaves the backslashes alone.
  EXPECT_EQ(FillStationTemplate("$connstring$", {StationIdPullValue(tricky)}, tricky), "M1 \\\"q\\\"");
}

// The payload is the text between square brackets, added without parsing, so an empty text becomes
// an empty array.
TEST(ConfigPayloadTest, WrapsAndNamesTheTopics) {
  EXPECT_EQ(ConfigPayload(R"({"a":1})"), R"([{"a":1}])");
  EXPECT_EQ(ConfigPayload(""), "[]");
  EXPECT_EQ(ConfigIdTopic("C1"), "/cmd/C1");
  EXPECT_EQ(ProjectTopic("P1"), "/cmd/project/P1");
}

// The two directions treat duplicates differently: C1 is listed for P1 and then P2 and gives P2,
// while P1 is listed for C1 and then C2 and gives C1.
TEST(DataSrcLookupTest, ByConfigIdTheLastEntryWinsByProjectTheFirst) {
  const SuperValue twice =
      testing::ParsedJson(R"({"list":[{"id":"C1","region":"P1"},{"id":"C2","region":"P1"},{"id":"C1","region":"P2"},)"
                          R"({"id":"C3","region":"P3"}]})");
  EXPECT_EQ(RegionOfConfigId(twice, "C1"), "P2");
  EXPECT_EQ(RegionOfConfigId(twice, "C2"), "P1");
  // An unknown id gives an empty text, the same as an entry with an empty project, so this lookup
  // cannot tell the two apart.
  EXPECT_EQ(RegionOfConfigId(twice, "C4"), "");
  EXPECT_EQ(RegionOfConfigId(twice, "c1"), "");  // ids compare exactly
  EXPECT_EQ(ConfigIdOfRegion(twice, "P1"), "C1");
  EXPECT_EQ(ConfigIdOfRegion(twice, "P2"), "C1");
  EXPECT_EQ(ConfigIdOfRegion(twice, "P3"), "C3");
  // An unknown project gives no value at all, which keeps it distinct from a matching entry whose
  // id is empty.
  EXPECT_EQ(ConfigIdOfRegion(twice, "P4"), std::nullopt);
  EXPECT_EQ(ConfigIdOfRegion(twice, ""), std::nullopt);

  // An entry without "region" (or no object at all) is the project "".
  const SuperValue regionless =
      testing::ParsedJson(R"({"list":[{"id":"C1","region":"P1"},{"id":"C0"},{"id":"C9","region":""}]})");
  // C0 has no region and C9 an empty one; both count as the project "", and the first in the list
  // wins.
  EXPECT_EQ(ConfigIdOfRegion(regionless, ""), "C0");
  EXPECT_EQ(ConfigIdOfRegion(regionless, "P1"), "C1");
  // The plain text "C5" is still an entry, with neither region nor id, so it matches first and
  // gives an empty id instead of C6.
  EXPECT_EQ(ConfigIdOfRegion(testing::ParsedJson(R"({"list":["C5",{"id":"C6"}]})"), ""), "");

  // A "list" object gives its members' values; values read as text.
  const SuperValue object_list =
      testing::ParsedJson(R"({"list":{"a":{"id":7,"region":"P7"},"b":{"id":"C8","region":8}}})");
  // The number 7 is compared as the text "7", and the region 8 below likewise.
  EXPECT_EQ(RegionOfConfigId(object_list, "7"), "P7");
  EXPECT_EQ(ConfigIdOfRegion(object_list, "8"), "C8");

  // No entries: no "list", a "list" of another kind, a content of another kind.
  for (const char* text : {R"({"other":[]})", R"({"list":"C1"})", R"([{"id":"C1","region":"P1"}])"}) {
    // The wrong shape is treated as an empty list rather than an error, so both lookups answer as
    // for an unknown name.
    EXPECT_TRUE(DataSrcEntries(testing::ParsedJson(text)).empty()) << text;
    EXPECT_EQ(RegionOfConfigId(testing::ParsedJson(text), "C1"), "") << text;
    EXPECT_EQ(ConfigIdOfRegion(testing::ParsedJson(text), "P1"), std::nullopt) << text;
  }
}

// The project comes from the list and never from the configuration text, which supplies the ports
// only. C1 is listed twice, so each case expects P2.
TEST(ProjectConfigPayloadTest, TakesTheProjectOfTheConfigIdAndThePortsOfTheText) {
  const SuperValue data_src = testing::ParsedJson(R"({"list":[{"id":"C1","region":"P1"},{"id":"C1","region":"P2"}]})");
  const std::string tmpl = R"({"p":"$pro_conf_project$","r":"$remoteaddr$","e":"$port2$"})";
  struct Case {
    const char* name;
    std::string conf, want;
  };
  const std::vector<Case> cases = {
      {"numbers as decimal text", R"({"caption":"x","obs-port":7001,"eph-port":7002})",
       R"([{"p":"P2","r":"127.0.0.1:7001","e":":7002"}])"},
      {"texts as they are", R"({"obs-port":"8001","eph-port":"8002"})",
       R"([{"p":"P2","r":"127.0.0.1:8001","e":":8002"}])"},
      {"no ports", R"({"caption":"x"})", R"([{"p":"P2","r":"127.0.0.1:","e":":"}])"},
      {"no JSON", "not json", R"([{"p":"P2","r":"127.0.0.1:","e":":"}])"},
      {"no object", "[7001]", R"([{"p":"P2","r":"127.0.0.1:","e":":"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProjectConfigPayload(data_src, tmpl, "C1", c.conf), c.want) << c.name;
}

}  // namespace
}  // namespace gnss
