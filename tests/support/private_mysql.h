// A MariaDB server of a test's own, in a folder of its own, that the test
// stops and starts again (scripts/test-servers.sh mysql-start, mysql-stop,
// mysql-restart): for the tests of database outages. Stopped and removed
// when the object goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace gnss::testing {

class PrivateMysql {
 public:
  PrivateMysql();
  ~PrivateMysql();
  PrivateMysql(const PrivateMysql&) = delete;
  PrivateMysql& operator=(const PrivateMysql&) = delete;

  bool started() const { return started_; }
  // The test command names its servers script; a run of its own uses the project's.
  static std::string Script();
  // Runs the script's action on this server; its own lines go to the
  // test's log, so a failed start says why.
  bool Script(const std::string& action);
  // user:password@tcp(127.0.0.1:port)/database
  std::string ConnString();
  std::string Database() { return env_["GNSS_TEST_MYSQL_DATABASE"]; }
  // Halts the server's process (SIGSTOP), as a hung server or a partition
  // leaves its clients: connects are taken by the system and nothing is
  // answered. true returns once every thread of the server has stopped.
  // false lets it go on (SIGCONT); the end lets it go on too.
  bool Halt(bool halted);

 private:
  static bool AllThreadsStopped(pid_t pid);

  std::string dir_;
  bool started_ = false;
  bool halted_ = false;
  std::map<std::string, std::string> env_;
};

}  // namespace gnss::testing
