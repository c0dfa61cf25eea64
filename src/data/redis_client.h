// The Redis client of the publish/subscribe plug-in: one subscription
// connection with its receiving thread, which alone talks to the server (the
// client library is not thread-safe). Subscribe, Unsubscribe and SetAddr may
// be called from any thread: they queue a request to the receiving thread and
// return at once. The thread keeps the connection up: after a failed dial or
// a lost connection it dials again every redial interval, logging each
// failure, and subscribes every wanted channel again once connected. With a
// password, every connection authenticates (AUTH) before anything else; a
// refused password counts as a failed dial. The password shows in no log
// line and no error text.
// Callbacks run on the receiving thread, one at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/result.h"
#include "foundation/time_value.h"

namespace gnss {

struct RedisAddress {
  std::string host;
  int port = 6379;
};

// "host:port" as the Redis client takes it: an empty host is "localhost", a
// missing port 6379; an IPv6 host stands in brackets ("[::1]:6379").
Result<RedisAddress> ParseRedisAddr(std::string_view addr);

class RedisSubscriber {
 public:
  // A message received on a subscribed channel; the payload as the bytes
  // that were published.
  using MessageFn = std::function<void(const std::string& channel, std::string payload)>;
  // The outcome of one Subscribe: no error once the server confirmed the
  // subscription, else why not (the server cannot be reached, the connection
  // was lost before the confirmation, the address is unusable). The channel
  // stays wanted either way until Unsubscribe, so a failed subscription takes
  // effect as soon as the server is reachable again.
  using DoneFn = std::function<void(Error err)>;

  struct Options {
    std::string addr;
    std::string password;  // none when empty
    std::string log_type;  // record type of the log lines
    Duration redial_interval = kSecond * 3;
    Duration connect_timeout = kSecond * 2;
  };

  // Starts the receiving thread, which dials the address at once.
  RedisSubscriber(Options options, MessageFn on_message);
  // Stops the receiving thread and closes the connection; outcomes still
  // owed are given with an error.
  ~RedisSubscriber();
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;

  // Wants the channel; sends SUBSCRIBE unless it is subscribed or its
  // SUBSCRIBE is on its way. done may be empty.
  void Subscribe(std::string channel, DoneFn done);
  // No longer wants the channel; sends UNSUBSCRIBE when connected. Outcomes
  // still owed to its Subscribe calls are dropped.
  void Unsubscribe(std::string channel);
  // Moves every wanted channel to another server (or to the same one under
  // another password): the connection is closed and the new address dialled.
  void SetAddr(std::string addr, std::string password);

  // True while a connection to the server is open.
  bool Connected() const;
  // How many connections have been made so far (the first one included).
  int Connects() const;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the receiving thread, which may outlive this object
  std::thread thread_;
};

}  // namespace gnss
