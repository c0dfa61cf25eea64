// A TCP relay on loopback in front of a server (the test MariaDB), to do to
// its connections what a network cut does. Cut closes the clients' side of
// every link open now while the server's side stays open, read and dropped,
// so the server finishes what it was doing (a commit held on a lock) without
// learning that the client has gone; those sides close when the relay goes.
// While it refuses, a new connection is closed at once. Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gnss {
class DBConn;
}

namespace gnss::testing {

class CutRelay {
 public:
  CutRelay(std::string host, int port);
  ~CutRelay();
  CutRelay(const CutRelay&) = delete;
  CutRelay& operator=(const CutRelay&) = delete;

  bool started() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  // Cuts every link open now; later connections are relayed as before.
  void Cut();
  void Refuse(bool on) { refusing_ = on; }
  // The connections relayed so far.
  int Links() const { return links_.load(); }
  // The test server's connection string (MysqlConnString) through the
  // relay; empty when it does not name the test server.
  std::string Relayed(const std::string& conn) const;

 private:
  struct Link;
  void AcceptLoop();
  void RunLink(const std::shared_ptr<Link>& link);

  const std::string host_;
  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written once at the end: every loop sees it
  std::atomic<bool> refusing_{false};
  std::atomic<int> links_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> open_;  // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
  std::thread acceptor_;
};

// With commits held on the server (BACKUP STAGE BLOCK_COMMIT taken on
// `hold`): waits for a queue's COMMIT held on `database`, cuts the relay's
// links, and lets the commits go (BACKUP STAGE END) either once the rerun of
// that pass, on a new link, is held too (rerun_waits) or while the relay
// refuses links, so the held commit is done before any rerun connects.
// `look` watches the server's process list. False when a step did not come
// within a minute.
bool CutHeldCommit(CutRelay& relay, DBConn& hold, DBConn& look, const std::string& database, bool rerun_waits);

}  // namespace gnss::testing
