#include "support/private_mysql.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/format.h"
#include "support/test_sync.h"
#include "support/web_fixture.h"

namespace gnss::testing {

PrivateMysql::PrivateMysql() {
  // A start can lose a race with the other servers a parallel test run
  // starts at the same moment; a second folder gets a clean second try.
  for (int attempt = 0; attempt < 2 && !started_; ++attempt) {
    if (!dir_.empty()) {
      Script("mysql-stop");
      RunCommand("rm -rf '" + dir_ + "'");
    }
    char tmpl[] = "/tmp/gnss-outage.XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
    started_ = !dir_.empty() && Script("mysql-start");
  }
  std::ifstream env(dir_ + "/env");
  std::string line;
  while (std::getline(env, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

PrivateMysql::~PrivateMysql() {
  if (halted_) (void)Halt(false);
  if (!dir_.empty()) {
    Script("mysql-stop");
    RunCommand("rm -rf '" + dir_ + "'");
  }
}

std::string PrivateMysql::Script() {
  const char* named = std::getenv("GNSS_TEST_SERVERS_SCRIPT");
  return named != nullptr && *named != '\0' ? named : GNSS_SOURCE_DIR "/scripts/test-servers.sh";
}

bool PrivateMysql::Script(const std::string& action) {
  return RunCommand("bash '" + Script() + "' " + action + " '" + dir_ + "' >&2").exit_code == 0;
}

bool PrivateMysql::Halt(bool halted) {
  std::ifstream file(dir_ + "/mysql/mysqld.pid");
  pid_t pid = 0;
  if (!(file >> pid) || pid <= 0) return false;
  if (::kill(pid, halted ? SIGSTOP : SIGCONT) != 0) return false;
  halted_ = halted;
  // kill() only queues the stop: each of the server's threads stops when it
  // next looks at its signals, and on a loaded machine one may still answer
  // a statement sent just after. Halted means every thread is stopped.
  if (!halted) return true;
  return AwaitTrue([&] { return AllThreadsStopped(pid); });
}

bool PrivateMysql::AllThreadsStopped(pid_t pid) {
  std::error_code err;
  const std::filesystem::path tasks = Sprintf("/proc/%d/task", static_cast<int>(pid));
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, err)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the thread has just ended
    // "pid (comm) S ...": the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    if (line[close + 2] != 'T') return false;
    any = true;
  }
  return !err && any;
}

std::string PrivateMysql::ConnString() {
  return Sprintf("%s:%s@tcp(127.0.0.1:%s)/%s", env_["GNSS_TEST_MYSQL_USER"], env_["GNSS_TEST_MYSQL_PASSWORD"],
                 env_["GNSS_TEST_MYSQL_PORT"], env_["GNSS_TEST_MYSQL_DATABASE"]);
}

}  // namespace gnss::testing
