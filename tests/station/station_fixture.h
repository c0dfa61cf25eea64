// The station network's suite fixture: one test database on the MariaDB test
// server (data source "host", tables from the project's schema files: the
// station network's and the users'), the
// process's own server with the station routes and the topic hub "/ws/mq"
// on a loopback port, which lets in only the holders of the operator's key,
// wsPublishClt connected to that hub, wsCollectorClt subscribed there to the
// stream-chain reports (both given the key), and an outside WebSocket peer
// with the key that records every frame of the topics it subscribed. All
// of it is started once per test process, so what was published and what was
// written are checked side by side. The route tests serve the mounted rows
// in process and go through the server only for what the server adds.
// Tests skip without the test servers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "data/super_value.h"
#include "support/web_fixture.h"
#include "support/ws_peer_fixture.h"
#include "web/route_form.h"
#include "ws/ws_http_service.h"

namespace gnss::testing {

// One frame the peer received: its "__topic", its "__msg" as text ("" when
// it has none), the whole frame parsed and as received.
struct PeerFrame {
  std::string topic;
  std::string msg;
  bool has_msg = false;
  SuperValue value;
  std::string text;
};

// The key the suite's hub asks of its clients.
inline constexpr char kStationHubKey[] = "station-hub-k3y";

class StationServerTest : public ::testing::Test {
 protected:
  // Starts the servers for the first suite of the process; later suites
  // share them.
  static void SetUpTestSuite();
  void SetUp() override;

 public:
  // Stops them, after the last suite.
  static void StopServers();

 protected:
  // Posts a JSON body to the route (a URL query may follow the route)
  // through the process's own server: for what the server itself adds.
  static HttpReply Post(const std::string& target, const std::string& body);
  // The same request served in process by the mounted row's wrapper (its
  // headers, its gate, its work; ServeRoute), from the test's own peer
  // address: the wrong keys of other tests, and of this one's earlier runs,
  // count on theirs.
  static HttpReply Serve(const std::string& target, const std::string& body);
  // The work of the mounted row of the path run in process past its gate,
  // without a caller (CallRoute): the operators' routes, whose gate is
  // tested on its own.
  static HttpReply CallPastGate(std::string_view path, const std::string& body);
  // Runs a statement on the test database and fails the test on error.
  static void Exec(const std::string& sql);
  // testing::Cell on a new connection to the test database.
  static std::string Cell(const std::string& sql);
  // Waits (30 s at the most) until Cell of the statement reads the text;
  // the failure tells what it read last.
  static ::testing::AssertionResult CellBecomes(const std::string& sql, const std::string& want);
  // Replaces the sys_config row of the id (NULL content when none).
  static void PutConfig(const std::string& id, const std::optional<std::string>& content,
                        const std::string& conf_type = "");
  // The network of two projects that the station routes work on: the
  // station template of support/station_templates.h, an empty project
  // template and the Redis address, loaded as at start; configuration C1 in
  // project A, C2 in project B; no station.
  static void PutTwoProjectNetwork();
  // Subscribes the peer to the topics (comma-separated) and waits for the hub's answer.
  static void Subscribe(const std::string& topics);
  // The next frame the peer received; fails the test when none came.
  static PeerFrame NextFrame();
  // Expects the next frame to be the message on the topic.
  static void ExpectFrame(const std::string& topic, const std::string& msg);
  // Sends a frame to the hub from the outside peer (a report, as the stream
  // chains publish them).
  static void PeerSend(const std::string& frame);
  // Publishes a marker on the topic and expects it as the next frame: nothing
  // else reached the peer since the last frame read.
  static void ExpectNothingPublishedBefore(const std::string& topic);
  // The hub's URL, and the hub.
  static std::string HubUrl();
  static WsHttpService& Hub() { return *hub_; }

 private:
  static std::string StartServers();  // "" once everything runs, else what failed

  static inline bool started_ = false;
  static inline std::string setup_error_;
  static inline bool configured_ = false;
  static inline std::string database_;
  static inline std::shared_ptr<WsHttpService> hub_;
  static inline std::unique_ptr<TestServer> server_;
  static inline std::unique_ptr<WsPeer> peer_;
  static inline int markers_ = 0;
  static inline std::string client_;  // the running test's peer address (FreshRemoteAddr)
};

// The reply text of an object {"code":-1,"msg":<msg>}.
std::string FailureReply(const std::string& msg);

}  // namespace gnss::testing
