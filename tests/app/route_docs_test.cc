// The operator's route table in docs/operating.md against the route tables
// the process mounts: an operator decides from that table which route may
// face which network, so a route added, dropped or moved behind another
// gate without the table following is a fault of the docs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "app/app_routes.h"

namespace gnss {
namespace {

std::string GateWord(RouteGate gate) {
  switch (gate) {
    case RouteGate::kNone:
      return "none";
    case RouteGate::kToken:
      return "token";
    case RouteGate::kOperator:
      return "operator";
    case RouteGate::kInternalKey:
      return "internal-key";
  }
  return "?";
}

// The rows of the first table under "## Routes": path to gate word.
std::map<std::string, std::string> DocumentedRows() {
  std::ifstream in(std::string(GNSS_SOURCE_DIR) + "/docs/operating.md");
  std::map<std::string, std::string> rows;
  const std::regex row(R"(^\| `([^`]+)` \| `([^`]+)` \|)");
  bool in_section = false, in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      if (in_section) break;
      in_section = line == "## Routes";
      continue;
    }
    if (!in_section) continue;
    if (line.starts_with("|")) {
      in_table = true;
      std::smatch m;
      if (std::regex_search(line, m, row)) rows.emplace(m[1], m[2]);
    } else if (in_table) {
      break;  // the first table ends; the next one lists the other endpoints
    }
  }
  return rows;
}

TEST(RouteDocsTest, OperatorsTableListsExactlyTheMountedRowsWithTheirGates) {
  std::map<std::string, std::string> mounted;
  for (RouteGroup group : AppRouteGroups()) {
    for (const Route& route : group) mounted.emplace(std::string(route.path), GateWord(route.gate));
  }
  const std::map<std::string, std::string> documented = DocumentedRows();
  ASSERT_FALSE(documented.empty()) << "no route table under \"## Routes\" in docs/operating.md";
  for (const auto& [path, gate] : mounted) {
    auto it = documented.find(path);
    if (it == documented.end()) {
      ADD_FAILURE() << path << " is mounted (gate " << gate << ") but not in docs/operating.md";
    } else {
      EXPECT_EQ(it->second, gate) << path;
    }
  }
  for (const auto& [path, gate] : documented) {
    EXPECT_TRUE(mounted.contains(path)) << path << " is in docs/operating.md but not mounted";
  }
}

}  // namespace
}  // namespace gnss
