#include "ws/ws_http_service.h"

#include <mutex>
#include <utility>

#include "foundation/logger.h"
#include "foundation/panic.h"
#include "foundation/text_tools.h"
#include "ws/ws_client.h"

namespace gnss {

namespace {

constexpr char kCmdTopic[] = "/cmd";
constexpr char kEchoTopic[] = "__ECHO";
constexpr char kNoTopic[] = "unkown";
constexpr char kKeyQuery[] = "internal-key";
// A page opened from a file or a sandbox sends this Origin; it names no site.
constexpr char kOpaqueOrigin[] = "null";

std::atomic<uint64_t> hub_seq{0};

// The hub's record of one connection, between its open and its close. A
// large message is handled off the connection's loop, so the close may come
// while it is being handled.
class ConnSlot {
 public:
  void Set(std::shared_ptr<WsSvrConn> conn) {
    std::lock_guard lock(mu_);
    conn_ = std::move(conn);
  }
  std::shared_ptr<WsSvrConn> Get() const {
    std::lock_guard lock(mu_);
    return conn_;
  }
  std::shared_ptr<WsSvrConn> Take() {
    std::lock_guard lock(mu_);
    return std::move(conn_);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<WsSvrConn> conn_;
};

}  // namespace

WsHttpService::WsHttpService()
    : sc(NewSubscribeCenterASync()), cmd_subscriber_("WsHttpService-" + std::to_string(++hub_seq)) {
  sc->ConfigASyncTaskDefaultMaxQueue(kMaxQueuedPerConn);
  // Channel ids are the peers' to choose: a record that nobody is on would
  // stay for good. Station configurations carry connection passwords, so a
  // refused delivery is named by its size alone.
  sc->ConfigDropEmptyChannels(true);
  sc->ConfigRefusalSizeOnly(true);
}

void WsHttpService::ConfigAccess(std::string key, std::vector<std::string> origins, std::shared_ptr<KeyGuard> guard) {
  if (key.empty()) {
    access_.store(nullptr);
    return;
  }
  if (!guard) guard = std::make_shared<KeyGuard>("消息中心key");
  access_.store(std::make_shared<const Access>(Access{std::move(key), std::move(origins), std::move(guard)}));
}

void WsHttpService::ConfigChannelBounds(int64_t per_conn, int64_t hub) {
  max_channels_.store(per_conn > 0 ? per_conn : kDefaultMaxChannels);
  max_hub_channels_.store(hub > 0 ? hub : kDefaultMaxHubChannels);
}

bool WsHttpService::Admits(const HttpRequest& r, const std::string& origin) const {
  std::shared_ptr<const Access> access = access_.load();
  if (!access) return !origin.empty();
  const std::string header_key = r.headers.Get(kWsInternalKeyHeader);
  const std::string query_key = r.QueryValue(kKeyQuery);
  // Both ways are compared, so the time taken tells nothing of either. The
  // key's holders are programs, which send no Origin, and pass from any
  // address: the service's own clients share theirs with whoever guesses
  // there.
  const bool by_header = ConstantTimeEquals(header_key, access->key);
  const bool by_query = ConstantTimeEquals(query_key, access->key);
  if (by_header || by_query) return true;
  if (!header_key.empty() || !query_key.empty()) {
    // Past the limit a wrong key is no longer counted.
    const std::string host = ClientHostOf(r.remote_addr);
    if (access->guard->Allowed(host)) access->guard->Failed(host);
  }
  if (origin.empty() || origin == kOpaqueOrigin) return false;
  for (const std::string& allowed : access->origins) {
    if (origin == allowed) return true;
  }
  return false;
}

bool WsHttpService::TakeSubscription() {
  const int64_t bound = max_hub_channels_.load();
  int64_t held = subscriptions_.load();
  do {
    if (held >= bound) return false;
  } while (!subscriptions_.compare_exchange_weak(held, held + 1));
  return true;
}

std::shared_ptr<WsHttpService> NewWsHttpServiceWithMux(const std::string& route, ServeMux& mux) {
  auto hub = std::make_shared<WsHttpService>();
  std::weak_ptr<WsHttpService> weak = hub;
  hub->sc->SubscribeChannel(kCmdTopic, AnyValue(hub->cmd_subscriber_),
                            [weak](const AnyValue& sender, const std::string&, const AnyValue&, const AnyValue& data,
                                   const AnyValue&, bool&) {
                              if (auto h = weak.lock()) h->onRecvCmd(sender, data);
                              return true;
                            });
  mux.Handle(route, [hub](ResponseWriter& w, HttpRequest& r) { hub->onHttpHandle(w, r); });
  return hub;
}

std::shared_ptr<WsHttpService> NewWsHttpService(const std::string& route) {
  return NewWsHttpServiceWithMux(route, DefaultServeMux());
}

void WsHttpService::onHttpHandle(ResponseWriter& w, HttpRequest& r) {
  if (!Admits(r, r.headers.Get("Origin"))) {
    HttpError(w, "Forbidden", 403);
    return;
  }
  auto conn_rec = std::make_shared<ConnSlot>();
  auto self = shared_from_this();
  std::string remote = r.remote_addr;
  WebSocketHandlers h;
  h.max_queued_frames = kMaxQueuedPerConn;
  h.max_queued_bytes = send_budget_.load();
  h.on_open = [self, conn_rec, remote](const std::shared_ptr<WebSocketConn>& c) {
    PanicHandlerWithDebugString("WsHttpService-onHttpHandle", [&] {
      conn_rec->Set(std::make_shared<WsSvrConn>(c, self.get(), remote));
      self->online.fetch_add(1);
    });
  };
  h.on_message = [self, conn_rec](const std::shared_ptr<WebSocketConn>&, std::string_view payload, bool binary) {
    if (auto conn = conn_rec->Get()) self->onRecv(conn, payload, binary);
  };
  h.on_close = [self, conn_rec](const std::shared_ptr<WebSocketConn>&, const Error& why) {
    PanicHandlerWithDebugString("WsHttpService-onHttpHandle", [&] {
      std::shared_ptr<WsSvrConn> conn = conn_rec->Take();
      if (!conn) return;
      AppLogger().DebugTypef(self->LogTypeStr, "接收消息出现异常:%s", why.message());
      conn->onClose();
      self->online.fetch_sub(1);
    });
  };
  if (!r.AcceptWebSocket(std::move(h))) HttpError(w, "Bad Request", 400);
}

void WsHttpService::onRecv(const std::shared_ptr<WsSvrConn>& conn, std::string_view payload, bool binary) {
  PanicHandlerWithDebugString("", [&] {
    if (binary) return;
    auto [msg, err] = NewSVFromBuf(payload);
    if (err) {
      AppLogger().WarnTypef(LogTypeStr, "非法的数据:%s, from:%s, err:%s", ShortLogText(payload), conn->remoteAddr,
                            err.message());
      return;
    }
    std::string topic = msg.StringByName("__topic", "");
    if (topic.empty()) topic = kNoTopic;
    if (topic == kEchoTopic) {
      // A closed connection or a full send queue drops the frame, as it
      // drops the hub's.
      (void)conn->SendV(msg.AsAny());
      return;
    }
    auto shared = std::make_shared<WsHubMessage>(std::move(msg));
    sc->DispatchData(topic, AnyValue(conn), AnyValue(std::move(shared)), AnyValue());
  });
}

void WsHttpService::onRecvCmd(const AnyValue& sender, const AnyValue& data) {
  std::shared_ptr<const WsSvrConn> from;
  if (sender.kind() == ValueKind::kObject) from = std::dynamic_pointer_cast<const WsSvrConn>(sender.AsObject());
  if (!from) {
    AppLogger().WarnTypef(LogTypeStr, "命令没有Sender");
    return;
  }
  // The centre hands out const senders; the connection itself is ours to change.
  auto conn = std::const_pointer_cast<WsSvrConn>(from);
  if (data.kind() != ValueKind::kObject) return;
  auto msg = std::dynamic_pointer_cast<const WsHubMessage>(data.AsObject());
  if (!msg) return;
  struct Cmd {
    std::string cmd;
    std::string channels;
    bool has_attach = false;
    int64_t attach = 0;
  };
  Cmd c = msg->WithTree([](SuperValue& tree) {
    Cmd out;
    out.cmd = tree.StringByName("cmd", "");
    out.channels = tree.StringByName("channels", "");
    out.has_attach = tree.CheckExistsIntFunc("request-attach", [&](int64_t v) { out.attach = v; });
    return out;
  });
  if (c.cmd == "subscribe") {
    WsSvrConn::Refusal refusal;
    int64_t n = conn->SubscribleChannel(c.channels, &refusal);
    if (c.has_attach) conn->SetTransAttachInfo(c.attach == 1);
    // Answers are dropped like any frame to a closed or backed-up connection.
    if (refusal.channels > 0) {
      (void)conn->SendKVS("code", -1, "msg", refusal.msg, "channels", c.channels, "n", n, "client-addr",
                          conn->remoteAddr);
    } else {
      (void)conn->SendKVS("code", 0, "channels", c.channels, "n", n, "client-addr", conn->remoteAddr);
    }
  } else if (c.cmd == "unsubscribe") {
    int64_t n = conn->UnsubscribleChannel(c.channels);
    (void)conn->SendKVS("code", 0, "channels", c.channels, "n", n);
  }
}

}  // namespace gnss
