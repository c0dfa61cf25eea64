// WsHttpService: the WebSocket topic hub. Clients connect on an HTTP route,
// subscribe topics with commands on "/cmd" and publish JSON messages carrying
// their topic in "__topic"; every message is relayed, through an asynchronous
// SubscribeCenter (one queue per connection), to the connections subscribed
// to its topic, and "__ECHO" comes back to its sender only.
// Thread-safe: frames of one connection are handled one at a time in arrival
// order on its event loop, commands of all connections one at a time on the
// hub's own queue; the hub lives until the process ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/attempt_limit.h"
#include "foundation/subscribe_center.h"
#include "http/route_table.h"
#include "ws/ws_svr_conn.h"

namespace gnss {

class WsHttpService : public std::enable_shared_from_this<WsHttpService> {
 public:
  // At most this many deliveries wait for one connection.
  static constexpr int32_t kMaxQueuedPerConn = 10240;
  // At most this many bytes wait to be written to one connection, unless
  // configured otherwise; a peer that lets more pile up is closed with 1008.
  static constexpr std::size_t kDefaultSendBudget = 16u << 20;
  // The channels one connection may hold, and the subscriptions of all
  // connections together, unless configured otherwise.
  static constexpr int64_t kDefaultMaxChannels = 1024;
  static constexpr int64_t kDefaultMaxHubChannels = 65536;

  WsHttpService();
  WsHttpService(const WsHttpService&) = delete;
  WsHttpService& operator=(const WsHttpService&) = delete;

  // The endpoint handler: refuses a request that the access rule does not
  // let in (403) and one that is no upgrade (400), else takes the
  // connection over.
  void onHttpHandle(ResponseWriter& w, HttpRequest& r);

  // Who may connect from now on. With an empty key: every request with an
  // Origin. With a key: a request that carries it (the URL query value
  // "internal-key" or the header X-Internal-Key, compared in constant time),
  // with or without an Origin and from any address, or one whose Origin is
  // one of origins exactly ("null" never is). Wrong keys are refused and
  // counted per client address on `guard` (the hub's own when none); past
  // the limit they are no longer counted.
  void ConfigAccess(std::string key, std::vector<std::string> origins, std::shared_ptr<KeyGuard> guard = nullptr);
  // The channel bounds of the subscribes from now on (0 keeps a default).
  void ConfigChannelBounds(int64_t per_conn, int64_t hub);
  int64_t MaxChannels() const { return max_channels_.load(); }
  int64_t MaxHubChannels() const { return max_hub_channels_.load(); }
  // The subscriptions all connections hold now.
  int64_t Subscriptions() const { return subscriptions_.load(); }

  // The byte budget of connections made from now on (0 keeps the default).
  void ConfigSendBudget(std::size_t bytes) { send_budget_.store(bytes > 0 ? bytes : kDefaultSendBudget); }
  std::size_t SendBudget() const { return send_budget_.load(); }

  int32_t Online() const { return online.load(); }
  SubscribeCenter& Center() { return *sc; }

  std::string LogTypeStr;

 private:
  friend class WsSvrConn;
  friend std::shared_ptr<WsHttpService> NewWsHttpServiceWithMux(const std::string& route, ServeMux& mux);
  void onRecv(const std::shared_ptr<WsSvrConn>& conn, std::string_view payload, bool binary);
  void onRecvCmd(const AnyValue& sender, const AnyValue& data);
  bool Admits(const HttpRequest& r, const std::string& origin) const;
  // Takes one subscription of the hub's bound; false when it is full.
  bool TakeSubscription();
  void GiveBackSubscriptions(int64_t n) { subscriptions_.fetch_sub(n); }

  struct Access {
    std::string key;
    std::vector<std::string> origins;
    std::shared_ptr<KeyGuard> guard;
  };

  std::atomic<int32_t> online{0};
  std::atomic<std::size_t> send_budget_{kDefaultSendBudget};
  std::atomic<std::shared_ptr<const Access>> access_;  // none: every request with an Origin
  std::atomic<int64_t> max_channels_{kDefaultMaxChannels};
  std::atomic<int64_t> max_hub_channels_{kDefaultMaxHubChannels};
  std::atomic<int64_t> subscriptions_{0};
  std::shared_ptr<SubscribeCenter> sc;
  const std::string cmd_subscriber_;  // the hub's own subscriber id on "/cmd"
};

// Makes the hub and registers its endpoint on the route of the router.
std::shared_ptr<WsHttpService> NewWsHttpServiceWithMux(const std::string& route, ServeMux& mux);
// The same on the process's default router (the service uses "/ws/mq").
std::shared_ptr<WsHttpService> NewWsHttpService(const std::string& route);

}  // namespace gnss
