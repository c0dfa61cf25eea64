// Filling of the two configuration templates (the project template of one
// processing chain, the station template of one station's stream chain) and
// the payload that carries a filled template. Pure functions, thread-safe.
//
// Each placeholder "$name$" is replaced at every occurrence, one placeholder
// after another on the text of the previous step, in the order given. A
// value goes in JSON-escaped (the escaping of a JSON string's body, UTF-8
// kept), so a caption, mount point or connection text holding a quote or a
// backslash cannot break the JSON sent to the processing services.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gnss {

// (placeholder with its dollar signs, value) in replacement order.
using TemplateValues = std::vector<std::pair<std::string, std::string>>;

// The template with every placeholder replaced in turn by its escaped value.
std::string FillTemplate(std::string_view text, const TemplateValues& values);

// The 17 project placeholders of configid C in project P with the
// observation and ephemeris port texts, in their replacement order.
TemplateValues ProjectTemplateValues(std::string_view configid, std::string_view project, std::string_view obs_port,
                                     std::string_view eph_port);
std::string FillProjectTemplate(std::string_view text, std::string_view configid, std::string_view project,
                                std::string_view obs_port, std::string_view eph_port);

// The station's identity within one project's chain.
struct StationTemplateNames {
  std::string configid;
  std::string project;
  std::string mountpoint;
  std::string connstring;
};

// The type words of a chain that runs ("ntrip.clt", "zub.vrs.rtcm.pacakge",
// "gnss.rtcm.analyzer"), or "NONE" for each of a stopped chain: the values of
// "$type1$", "$type2$", "$type3$".
TemplateValues StationTypeValues(bool runs);
// "$id_pull$" of the station.
std::pair<std::string, std::string> StationIdPullValue(const StationTemplateNames& names);
// The station placeholders that follow the leading ones, from "$connstring$"
// to "$outputpro$", in their replacement order.
TemplateValues StationTailValues(const StationTemplateNames& names);
// The station template filled with the caller's leading placeholders (types,
// flags and "$id_pull$" in the caller's order) and then the tail.
std::string FillStationTemplate(std::string_view text, const TemplateValues& leading,
                                const StationTemplateNames& names);

// The published form of a filled template: "[" + text + "]".
std::string ConfigPayload(std::string_view filled);

// The topics of a configid's project configuration and of a project's
// station configurations.
std::string ConfigIdTopic(std::string_view configid);
std::string ProjectTopic(std::string_view project);

}  // namespace gnss
