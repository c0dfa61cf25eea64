/*
 * Pairs each accepted client with its own connection to the target server and gives the pair a
 * thread that copies bytes both ways. The accept loop and the link threads also poll the read end
 * of one pipe; the destructor writes a byte there that nobody reads, so it stays readable and ends
 * them all. Cut and a link's thread meet only in the shared Link, under its mutex. CutHeldCommit
 * drives the relay through a commit that the server is holding.
 */
#include "support/cut_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "data/db_conn.h"
#include "foundation/format.h"
#include "support/mysql_fixture.h"
#include "support/test_sync.h"

namespace gnss::testing {

// Shared by open_ and the link's thread, so it lives until both have let go of it.
struct CutRelay::Link {
  std::mutex mu;
  int client = -1;   // guarded by mu; -1 once closed
  int server = -1;   // the link's thread's own
  bool cut = false;  // guarded by mu
};

namespace {

// A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

CutRelay::CutRelay(std::string host, int port) : host_(std::move(host)), target_port_(port) {
  if (::pipe(wake_) != 0) return;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at 0, so the kernel picks a free one and getsockname reads it back. On
  // failure listen_fd_ stays -1 and no thread starts.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

CutRelay::~CutRelay() {
  if (wake_[1] >= 0) {
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  // Only the acceptor adds to threads_, so once it is joined the swap takes every link thread. The
  // descriptors are closed last because the loops poll them.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void CutRelay::Cut() {
  std::lock_guard lock(mu_);
  for (const auto& link : open_) {
    std::lock_guard link_lock(link->mu);
    // Set before the shutdown: the thread that wakes must find the flag, or it would take this for
    // a client that left and close the server's side too.
    link->cut = true;
    // The link's thread sees its client's side end and closes it.
    if (link->client >= 0) ::shutdown(link->client, SHUT_RDWR);
  }
  open_.clear();
}

void CutRelay::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    if (refusing_.load()) {
      ::close(client);
      continue;
    }
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(target_port_));
    ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = server;
    links_.fetch_add(1);
    std::lock_guard lock(mu_);
    open_.push_back(link);
    threads_.emplace_back([this, link] { RunLink(link); });
  }
}

void CutRelay::RunLink(const std::shared_ptr<Link>& link) {
  char buf[16384];
  // Closes the client's side and tells, under the same lock, whether a cut was the reason.
  auto close_client = [&] {
    std::lock_guard lock(link->mu);
    if (link->client >= 0) ::close(link->client);
    link->client = -1;
    return link->cut;
  };
  int client = link->client;  // only this thread closes it
  for (;;) {
    // Once client is -1, poll skips that entry and reports no events for it, so the loop goes on
    // draining the server alone.
    pollfd fds[3] = {{client, POLLIN, 0}, {link->server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) break;
    if (client >= 0 && fds[0].revents != 0) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(link->server, buf, static_cast<size_t>(n))) {
        // Cut: the server's side stays open. A client that left: so does it.
        if (!close_client()) break;
        client = -1;
        continue;
      }
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::recv(link->server, buf, sizeof buf, 0);
      if (n <= 0) break;
      bool cut = false;
      {
        std::lock_guard lock(link->mu);
        // The flag is copied so that the send runs without the lock and a slow client cannot hold
        // up Cut. If a cut comes in between, the send fails and close_client reports the cut.
        cut = link->cut;
      }
      // After a cut what the server answers is dropped.
      if (!cut && client >= 0 && !SendAll(client, buf, static_cast<size_t>(n))) {
        if (!close_client()) break;
        client = -1;
      }
    }
  }
  (void)close_client();
  ::close(link->server);
}

std::string CutRelay::Relayed(const std::string& conn) const {
  const std::string server =
      TestEnv("GNSS_TEST_MYSQL_HOST", "127.0.0.1") + ":" + TestEnv("GNSS_TEST_MYSQL_PORT", "3306");
  const size_t at = conn.find("tcp(" + server + ")");
  if (at == std::string::npos) return "";
  return conn.substr(0, at) + "tcp(127.0.0.1:" + std::to_string(port_) + ")" + conn.substr(at + server.size() + 5);
}

bool CutHeldCommit(CutRelay& relay, DBConn& hold, DBConn& look, const std::string& database, bool rerun_waits) {
  const auto minute = std::chrono::seconds(60);
  const int64_t hold_id = CellNumber(hold, "SELECT CONNECTION_ID()");
  const std::string held = "SELECT COALESCE(MAX(ID), 0) FROM information_schema.PROCESSLIST WHERE DB = '" + database +
                           "' AND INFO = 'COMMIT' AND STATE LIKE '%backup%'";
  int64_t cut_id = 0;
  // With no held commit the query gives 0 and the wait goes on; otherwise cut_id keeps the
  // connection's id for the queries below.
  if (!AwaitTrueWithin(minute, [&] { return (cut_id = CellNumber(look, held)) > 0; })) return false;
  // Refusing starts before the cut, so no client can reconnect in between.
  if (!rerun_waits) relay.Refuse(true);
  relay.Cut();
  if (rerun_waits) {
    // The rerun, on a new link, is held too: by the first run's uncommitted
    // rows or by the commit lock.
    const std::string rerun = Sprintf(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '%s' AND COMMAND = 'Query' "
        "AND ID NOT IN (%d, %d, CONNECTION_ID())",
        database, cut_id, hold_id);
    // The count leaves out look's own connection, which is running this very query and would
    // otherwise end the wait at once.
    if (!AwaitTrueWithin(minute, [&] { return CellNumber(look, rerun) > 0; })) return false;
    return hold.ExecSql("BACKUP STAGE END").ok();
  }
  if (!hold.ExecSql("BACKUP STAGE END").ok()) return false;
  // The first run commits after all, unseen by its queue.
  const std::string committing =
      Sprintf("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %d AND INFO = 'COMMIT'", cut_id);
  // The count is 0 once that connection has left COMMIT or is gone; only then, or after the
  // minute, are new links let in again.
  const bool done = AwaitTrueWithin(minute, [&] { return CellNumber(look, committing) == 0; });
  relay.Refuse(false);
  return done;
}

}  // namespace gnss::testing
