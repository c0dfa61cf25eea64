#include "data/redis_client.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/panic.h"
#include "foundation/value_convert.h"

namespace gnss {

Result<RedisAddress> ParseRedisAddr(std::string_view addr) {
  RedisAddress out;
  std::string_view host = addr;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Fail<RedisAddress>(Sprintf("redis地址[%s]无效", addr));
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail<RedisAddress>(Sprintf("redis地址[%s]无效", addr));
      port = rest.substr(1);
    }
  } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  out.host = host.empty() ? "localhost" : std::string(host);
  if (!port.empty()) {
    int n = StrToIntDef(port, -1);
    if (n <= 0 || n > 65535) return Fail<RedisAddress>(Sprintf("redis地址[%s]的端口无效", addr));
    out.port = n;
  }
  return Ok(std::move(out));
}

// Named, not anonymous: State below holds these types, and GCC refuses a
// class with members of anonymous types once a unity build includes this file.
namespace redis_detail {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

struct Request {
  enum class Kind { kSubscribe, kUnsubscribe, kAddr };
  Kind kind;
  std::string text;  // channel or address
  RedisSubscriber::DoneFn done;
  std::string password;  // of kAddr
};

// A wanted channel, as the receiving thread sees it.
struct Channel {
  bool sent = false;       // SUBSCRIBE sent on the present connection
  bool confirmed = false;  // the server confirmed it on the present connection
  std::vector<RedisSubscriber::DoneFn> waiters;
};

std::string_view ReplyText(const redisReply* r) {
  if (r == nullptr || (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS)) return {};
  return std::string_view(r->str, r->len);
}

}  // namespace redis_detail

struct RedisSubscriber::State {
  Options options;
  MessageFn on_message;
  std::atomic<bool> connected{false};
  std::atomic<int> connects{0};

  // Shared with callers, guarded by mu.
  std::mutex mu;
  std::deque<redis_detail::Request> requests;
  bool stopping = false;
  int wake_fd = -1;  // closed with the state, after the thread is done with it

  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // The receiving thread's own.
  std::string addr;
  std::string password;
  redis_detail::ContextPtr ctx;
  std::map<std::string, redis_detail::Channel, std::less<>> channels;
  bool dialled_before = false;
  bool addr_changed = false;

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  void DrainWake() {
    uint64_t n;
    [[maybe_unused]] ssize_t r = ::read(wake_fd, &n, sizeof n);
  }

  std::deque<redis_detail::Request> TakeRequests() {
    std::lock_guard lock(mu);
    return std::exchange(requests, {});
  }

  static void Call(const DoneFn& done, const Error& err) {
    if (done) PanicHandler([&] { done(err); });
  }

  void FailWaiters(redis_detail::Channel& ch, const Error& err) {
    for (auto& done : std::exchange(ch.waiters, {})) Call(done, err);
  }

  void Run() {
    while (!Stopping()) {
      if (!ctx) {
        if (!Dial()) {
          WaitDisconnected();
          continue;
        }
      }
      Serve();
    }
    Drop(Error("redis订阅已停止"));
  }

  // One dial of the present address; on success every wanted channel is
  // subscribed again.
  bool Dial() {
    auto [address, err] = ParseRedisAddr(addr);
    if (!err) {
      auto ms = std::chrono::duration_cast<std::chrono::microseconds>(options.connect_timeout).count();
      timeval tv{static_cast<time_t>(ms / 1000000), static_cast<suseconds_t>(ms % 1000000)};
      redis_detail::ContextPtr c(redisConnectWithTimeout(address.host.c_str(), address.port, tv));
      if (c == nullptr) {
        err = Error("无法分配redis连接");
      } else if (c->err != 0) {
        err = Error(c->errstr);
      } else if (Error refused = Authenticate(c.get())) {
        err = std::move(refused);
      } else {
        redisEnableKeepAlive(c.get());
        ctx = std::move(c);
      }
    }
    addr_changed = false;
    if (err) {
      AppLogger().WarnTypef(options.log_type, "连接redis[%s]失败:%s", addr, err.message());
      for (auto& [name, ch] : channels) FailWaiters(ch, Error(Sprintf("redis[%s]无法连接:%s", addr, err.message())));
      return false;
    }
    connected.store(true, std::memory_order_release);
    connects.fetch_add(1, std::memory_order_acq_rel);
    if (dialled_before) {
      AppLogger().InfoTypef(options.log_type, "redis[%s]已连接,重新订阅%d个频道", addr,
                            static_cast<int64_t>(channels.size()));
    }
    dialled_before = true;
    for (auto& [name, ch] : channels) {
      if (!SendCommand("SUBSCRIBE", name)) return false;
      ch.sent = true;
    }
    return true;
  }

  // AUTH on a new connection, before any other command; waits for the
  // answer as long as a dial may take. No error without a password.
  Error Authenticate(redisContext* c) {
    if (password.empty()) return Error();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(options.connect_timeout).count();
    if (redisSetTimeout(c, timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)}) !=
        REDIS_OK) {
      return Error(Sprintf("认证失败:%s", c->errstr));
    }
    const char* argv[] = {"AUTH", password.data()};
    const size_t lens[] = {4, password.size()};
    redis_detail::ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(c, 2, argv, lens)));
    if (reply == nullptr) return Error(Sprintf("认证失败:%s", c->errstr));
    if (reply->type == REDIS_REPLY_ERROR) {
      // The server's own words, in case it ever quotes what it was sent.
      std::string said(reply->str, reply->len);
      for (size_t at = said.find(password); at != std::string::npos; at = said.find(password, at + 3)) {
        said.replace(at, password.size(), "***");
      }
      return Error(Sprintf("认证被拒绝:%s", said));
    }
    // From here on the loop reads only what poll found waiting: no time-out.
    if (redisSetTimeout(c, timeval{0, 0}) != REDIS_OK) return Error(Sprintf("认证失败:%s", c->errstr));
    return Error();
  }

  // Closes the connection; outcomes owed on it are given with the error.
  void Drop(const Error& err) {
    ctx.reset();
    connected.store(false, std::memory_order_release);
    for (auto& [name, ch] : channels) {
      ch.sent = false;
      ch.confirmed = false;
      FailWaiters(ch, err);
    }
  }

  void Lost(std::string_view reason) {
    AppLogger().WarnTypef(options.log_type, "redis[%s]连接断开:%s", addr, reason);
    Drop(Error(Sprintf("redis[%s]连接断开:%s", addr, reason)));
  }

  bool SendCommand(const char* command, const std::string& channel) {
    const char* argv[] = {command, channel.data()};
    const size_t lens[] = {std::char_traits<char>::length(command), channel.size()};
    if (redisAppendCommandArgv(ctx.get(), 2, argv, lens) != REDIS_OK) {
      Lost(ctx->errstr);
      return false;
    }
    int done = 0;
    while (!done) {
      if (redisBufferWrite(ctx.get(), &done) != REDIS_OK) {
        Lost(ctx->errstr);
        return false;
      }
    }
    return true;
  }

  void Apply(redis_detail::Request& r) {
    switch (r.kind) {
      case redis_detail::Request::Kind::kSubscribe: {
        redis_detail::Channel& ch = channels[r.text];
        if (!ctx) {
          Call(r.done, Error(Sprintf("redis[%s]尚未连接", addr)));
        } else if (ch.confirmed) {
          Call(r.done, Error());
        } else {
          if (r.done) ch.waiters.push_back(std::move(r.done));
          if (!ch.sent && SendCommand("SUBSCRIBE", r.text)) ch.sent = true;
        }
        break;
      }
      case redis_detail::Request::Kind::kUnsubscribe: {
        auto it = channels.find(r.text);
        if (it == channels.end()) break;
        bool sent = it->second.sent;
        channels.erase(it);  // outcomes still owed on it are dropped
        if (ctx && sent) SendCommand("UNSUBSCRIBE", r.text);
        break;
      }
      case redis_detail::Request::Kind::kAddr:
        if (r.text != addr || r.password != password) {
          addr = r.text;
          password = std::move(r.password);
          addr_changed = true;
          if (ctx) Drop(Error(Sprintf("redis地址已改为[%s]", addr)));
        }
        break;
    }
  }

  void ApplyRequests() {
    for (redis_detail::Request& r : TakeRequests()) {
      Apply(r);
      if (Stopping()) return;
    }
  }

  // Between dials: requests are still taken; an address change dials at once.
  void WaitDisconnected() {
    auto until = std::chrono::steady_clock::now() + options.redial_interval;
    while (!Stopping() && !addr_changed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fd{wake_fd, POLLIN, 0};
      int n = ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
      if (n > 0) {
        DrainWake();
        ApplyRequests();
      }
    }
  }

  // Waits for replies or requests on an open connection.
  void Serve() {
    pollfd fds[2] = {{ctx->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno != EINTR) Lost(Sprintf("poll: %s", std::strerror(errno)));
      return;
    }
    if (fds[1].revents & POLLIN) {
      DrainWake();
      ApplyRequests();
      if (!ctx) return;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (redisBufferRead(ctx.get()) != REDIS_OK) {
        Lost(ctx->errstr);
        return;
      }
      while (ctx) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(ctx.get(), &raw) != REDIS_OK) {
          Lost(ctx->errstr);
          return;
        }
        if (raw == nullptr) break;
        HandleReply(redis_detail::ReplyPtr(static_cast<redisReply*>(raw)));
      }
    }
  }

  void HandleReply(redis_detail::ReplyPtr reply) {
    if (reply->type == REDIS_REPLY_ERROR) {
      AppLogger().WarnTypef(options.log_type, "redis[%s]回复错误:%s", addr, std::string(reply->str, reply->len));
      return;
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return;
    std::string_view kind = redis_detail::ReplyText(reply->element[0]);
    std::string channel(redis_detail::ReplyText(reply->element[1]));
    if (kind == "message") {
      const redisReply* payload = reply->element[2];
      std::string bytes = payload->type == REDIS_REPLY_STRING ? std::string(payload->str, payload->len) : std::string();
      PanicHandler([&] { on_message(channel, std::move(bytes)); });
    } else if (kind == "subscribe") {
      auto it = channels.find(channel);
      if (it == channels.end()) return;  // left again before the confirmation came
      it->second.confirmed = true;
      for (auto& done : std::exchange(it->second.waiters, {})) Call(done, Error());
    }
  }
};

RedisSubscriber::RedisSubscriber(Options options, MessageFn on_message) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->on_message = std::move(on_message);
  state_->addr = state_->options.addr;
  state_->password = state_->options.password;
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wake_fd < 0) Panic(Sprintf("eventfd: %s", std::strerror(errno)));
  thread_ = std::thread([state = state_] {
    // A fault in one pass is dumped; the thread keeps serving after a pause.
    while (!state->Stopping()) {
      PanicHandler([&] { state->Run(); });
      if (!state->Stopping()) std::this_thread::sleep_for(state->options.redial_interval);
    }
  });
}

RedisSubscriber::~RedisSubscriber() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->Wake();
  // The last owner may let go inside one of this subscriber's own callbacks
  // (a subscription's done function holding its plug-in): the thread cannot
  // wait for itself. It ends on its own once that callback returns; the
  // state it uses is shared, so it outlives this object.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

bool RedisSubscriber::Connected() const {
  return state_->connected.load(std::memory_order_acquire);
}
int RedisSubscriber::Connects() const {
  return state_->connects.load(std::memory_order_acquire);
}

void RedisSubscriber::Subscribe(std::string channel, DoneFn done) {
  {
    std::lock_guard lock(state_->mu);
    state_->requests.push_back(
        redis_detail::Request{redis_detail::Request::Kind::kSubscribe, std::move(channel), std::move(done), {}});
  }
  state_->Wake();
}

void RedisSubscriber::Unsubscribe(std::string channel) {
  {
    std::lock_guard lock(state_->mu);
    state_->requests.push_back(
        redis_detail::Request{redis_detail::Request::Kind::kUnsubscribe, std::move(channel), nullptr, {}});
  }
  state_->Wake();
}

void RedisSubscriber::SetAddr(std::string addr, std::string password) {
  {
    std::lock_guard lock(state_->mu);
    state_->requests.push_back(
        redis_detail::Request{redis_detail::Request::Kind::kAddr, std::move(addr), nullptr, std::move(password)});
  }
  state_->Wake();
}

}  // namespace gnss
