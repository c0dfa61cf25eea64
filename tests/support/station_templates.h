// The station configuration template of the station tests, and what it
// fills to for station MP01 ("u:secret@10.0.0.1:2101/MP01") of configid c
// in project p.
#pragma once

#include <string>

namespace gnss::testing {

// BASE-LINE-STATE-CONF's thresholds as the baseline tests store them.
inline constexpr char kBaseLineThresholds[] =
    R"({"good":{"C":8,"G":8,"R":5,"E":5,"CGRE":"8,8,5,5"},"warn":{"C":4,"G":4,"R":2,"E":2,"CGRE":"4,4,2,2"}})";

// Every placeholder of a station configuration, each once.
inline constexpr char kStationTemplate[] =
    R"({"t":["$type1$","$type2$","$type3$"],"f":"$obsflag$$ephflag$$rtcmposiflag$","pull":"$id_pull$",)"
    R"("conn":"$connstring$","tp":"$topic_pull$","pack":"$id_pack$","mp":"$mountpoint$","obs":"$topic_pack_obs$",)"
    R"("eph":"$topic_pack_eph$","rtcm":"$id_rtcm$","dc":"$zubdc$","out":"$zuboutput$","pro":"$outputpro$"})";

// The published configuration of MP01: the frame's one-element list.
inline std::string ExpectedStationConfig(const std::string& c, const std::string& p, const std::string& types,
                                         const std::string& flags) {
  return R"([{"t":)" + types + R"(,"f":")" + flags + R"(","pull":")" + c + R"(-PULL-MP01",)" +
         R"("conn":"u:secret@10.0.0.1:2101/MP01","tp":")" + c + R"(-PULL-MP01","pack":")" + c +
         R"(-PACK-MP01","mp":"MP01","obs":")" + c + R"(-PACK-OBS","eph":")" + c + R"(-PACK-EPH","rtcm":")" + c +
         R"(-RTCM-MP01","dc":"zub-dc-)" + p + R"(","out":"/cmd/wsoutput","pro":")" + p + R"("}])";
}

// The three types of an enabled station, and of a disabled one.
inline constexpr char kStationRuns[] = R"(["ntrip.clt","zub.vrs.rtcm.pacakge","gnss.rtcm.analyzer"])";
inline constexpr char kStationNone[] = R"(["NONE","NONE","NONE"])";

}  // namespace gnss::testing
