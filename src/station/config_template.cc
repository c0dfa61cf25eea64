/*
 * Turns a configid, a project, ports and station names into ordered lists of placeholder and
 * value, and applies such a list to a template text. The project and station fillers both end in
 * FillTemplate, so escaping happens in that one place and the lists hold raw values. Several
 * names, such as the topics, are built alike for both templates, and the two must stay in step for
 * the configurations to refer to each other.
 */
#include "station/config_template.h"

#include "foundation/json_escape.h"
#include "foundation/text_tools.h"

namespace gnss {

namespace {

constexpr char kLoopbackAddr[] = "127.0.0.1";
constexpr char kCollectorTopic[] = "/cmd/wsoutput";

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// The body of a JSON string for the value: quote, backslash and the control
// characters escaped, every other byte as it is (UTF-8 kept, and a value
// without such characters unchanged byte for byte).
std::string JsonEscapedValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendJsonEscaped(out, value, JsonNonAscii::kBytes);
  return out;
}

}  // namespace

// Each step also searches the values put in before it, so the order of the list is part of the
// result: a connection text containing "$mountpoint$" gets that filled as well. The closing dollar
// sign keeps "$topic_pack_obs$" from matching inside "$topic_pack_obs_filter$".
std::string FillTemplate(std::string_view text, const TemplateValues& values) {
  std::string out(text);
  for (const auto& [placeholder, value] : values) out = ReplaceAll(out, placeholder, JsonEscapedValue(value));
  return out;
}

TemplateValues ProjectTemplateValues(std::string_view c, std::string_view p, std::string_view o, std::string_view e) {
  return {
      {"$cmdconfigid$", Cat({"core-cmd-", c})},
      {"$topiccmdconfigid$", ConfigIdTopic(c)},
      {"$cmdproject$", Cat({"core-cmd-", p})},
      {"$topiccmdproject$", ProjectTopic(p)},
      {"$zubdc$", Cat({"zub-dc-", p})},
      {"$configid$", Cat({"yq.vrs.obs-", c})},
      {"$remoteaddr$", Cat({kLoopbackAddr, ":", o})},
      {"$obs_filter$", Cat({c, "-BRDC", "-OBS"})},
      {"$brdc_obs$", Cat({c, "-BRDC", "-OBS"})},
      {"$brdc_eph$", Cat({c, "-BRDC", "-EPH"})},
      {"$port1$", Cat({":", o})},
      {"$port2$", Cat({":", e})},
      {"$pro_conf_project$", std::string(p)},
      {"$configid_pro$", std::string(c)},
      {"$topic_pack_obs$", Cat({c, "-PACK", "-OBS"})},
      {"$topic_pack_obs_filter$", Cat({c, "-PACK", "-OBS"})},
      {"$topic_pack_eph$", Cat({c, "-PACK", "-EPH"})},
  };
}

std::string FillProjectTemplate(std::string_view text, std::string_view configid, std::string_view project,
                                std::string_view obs_port, std::string_view eph_port) {
  return FillTemplate(text, ProjectTemplateValues(configid, project, obs_port, eph_port));
}

// Both branches name the same three placeholders, so none stays unfilled in a stopped chain.
TemplateValues StationTypeValues(bool runs) {
  if (!runs) return {{"$type1$", "NONE"}, {"$type2$", "NONE"}, {"$type3$", "NONE"}};
  return {{"$type1$", "ntrip.clt"}, {"$type2$", "zub.vrs.rtcm.pacakge"}, {"$type3$", "gnss.rtcm.analyzer"}};
}

// Kept apart from the tail so the caller can place it among the leading values. Configid 7 and
// mount point M1 give "7-PULL-M1", the same text as "$topic_pull$".
std::pair<std::string, std::string> StationIdPullValue(const StationTemplateNames& n) {
  return {"$id_pull$", Cat({n.configid, "-PULL", "-", n.mountpoint})};
}

// The two "-PACK" topics carry no mount point, so the stations of one configid share them, and
// they equal the project template's values of the same name.
TemplateValues StationTailValues(const StationTemplateNames& n) {
  return {
      {"$connstring$", n.connstring},
      {"$topic_pull$", Cat({n.configid, "-PULL", "-", n.mountpoint})},
      {"$id_pack$", Cat({n.configid, "-PACK", "-", n.mountpoint})},
      {"$mountpoint$", n.mountpoint},
      {"$topic_pack_obs$", Cat({n.configid, "-PACK", "-OBS"})},
      {"$topic_pack_eph$", Cat({n.configid, "-PACK", "-EPH"})},
      {"$id_rtcm$", Cat({n.configid, "-RTCM", "-", n.mountpoint})},
      {"$zubdc$", Cat({"zub-dc-", n.project})},
      {"$zuboutput$", kCollectorTopic},
      {"$outputpro$", n.project},
  };
}

// The leading values are applied first, so a placeholder present in both lists takes the leading
// value.
std::string FillStationTemplate(std::string_view text, const TemplateValues& leading,
                                const StationTemplateNames& names) {
  TemplateValues all = leading;
  TemplateValues tail = StationTailValues(names);
  all.insert(all.end(), tail.begin(), tail.end());
  return FillTemplate(text, all);
}

// The text is wrapped unchecked; an empty one gives "[]".
std::string ConfigPayload(std::string_view filled) {
  return Cat({"[", filled, "]"});
}

// Serves both as the publishing topic and as the value of "$topiccmdconfigid$", so a change here
// moves the two together.
std::string ConfigIdTopic(std::string_view configid) {
  return Cat({"/cmd/", configid});
}

std::string ProjectTopic(std::string_view project) {
  return Cat({"/cmd/project/", project});
}

}  // namespace gnss
