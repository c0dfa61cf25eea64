// Runs the start probe as a real process: exit codes, the fatal-dump file,
// the logger from "log.xml" and the configuration search as the service
// meets them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/temp_dir.h"

namespace gnss {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

struct RunResult {
  int exit_code = -1;
  std::string out;       // standard output
  std::string terminal;  // standard error as the process got it (the terminal of a run by hand)
  std::string fatal;     // the run's fatal-dump file (standard error once redirected), if any
};

class StartProbeTest : public ::testing::Test {
 protected:
  StartProbeTest() {
    fs::create_directories(work_);
    fs::create_directories(exe_dir_);
    // The program under the service's name, in a folder of its own.
    fs::copy_file(GNSS_START_PROBE, exe_);
  }

  RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const std::string out_path = root_ / "stdout.txt";
    const std::string err_path = root_ / "stderr.txt";
    std::vector<std::string> argv_text = {exe_};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string work = work_.string();

    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || err_fd < 0 || ::chdir(work.c_str()) != 0 || ::dup2(fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
        ::_exit(127);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    RunResult result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFileText(out_path);
    result.terminal = ReadFileText(err_path);
    if (fs::exists(work_ / "log")) {
      for (const auto& entry : fs::directory_iterator(work_ / "log")) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with("-fatal-dump.log")) {
          result.fatal += ReadFileText(entry.path());
          fatal_name_ = name;
          fs::remove(entry.path());
        }
      }
    }
    return result;
  }

  TempDir root_;
  fs::path work_ = root_.path() / "work";
  fs::path exe_dir_ = root_.path() / "bin";
  std::string exe_ = (exe_dir_ / "server").string();
  std::string fatal_name_;
};

// The entry returns while pool tasks and the time wheel still use the
// process-wide objects: none of them may be torn down under those threads
// (the sanitizer build ends the run with an error code when one is).
TEST_F(StartProbeTest, TheProcessEndsCleanlyWhileDefaultWorkersAreBusy) {
  WriteFileText(work_ / "app.config.json", "{}");
  for (int run = 0; run < 5; ++run) {
    RunResult result = Run({}, {"PROBE_BUSY=1"});
    EXPECT_EQ(result.exit_code, 0) << "run " << run << result.fatal;
  }
}

// The usage of "-help" and of a bad option reaches the terminal: it once
// went into the fatal-dump file, so a run by hand showed nothing.
TEST_F(StartProbeTest, CommandLineOptionsAndExitCodes) {
  WriteFileText(work_ / "app.config.json", R"({"probe":"cwd"})");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string terminal;  // what the run wrote to standard error
    std::string out_has;
  };
  const std::string usage = "Usage of " + exe_ + ":\n  -app-uuid string\n    \t\n  -uuidfile string\n    \t\n";
  const Case cases[] = {
      {{}, 0, "", "probe=cwd uuidfile= "},
      {{"-uuidfile=x"}, 0, "", "probe=cwd uuidfile=x "},
      {{"--uuidfile", "y", "-app-uuid=z"}, 0, "", "probe=cwd uuidfile=y "},
      {{"-uuidfile=x", "rest", "-port=1"}, 0, "", "probe=cwd uuidfile=x "},
      {{"-port=1"}, 2, "flag provided but not defined: -port\n" + usage, ""},
      {{"-uuidfile"}, 2, "flag needs an argument: -uuidfile\n" + usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
  };
  for (const Case& c : cases) {
    RunResult run = Run(c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(run.exit_code, c.exit_code) << label << "\n" << run.out << run.fatal;
    // After the package start's records of its registries.
    EXPECT_TRUE(run.terminal.ends_with(c.terminal)) << label << "\n" << run.terminal;
    EXPECT_EQ(run.terminal.find("Usage of ") != std::string::npos, !c.terminal.empty()) << label;
    EXPECT_EQ(run.fatal, "") << label;
    if (!c.out_has.empty()) {
      EXPECT_NE(run.out.find(c.out_has), std::string::npos) << label << "\n" << run.out;
    }
  }
  // The fatal-dump file is named after the executable, the process and the day.
  EXPECT_TRUE(std::regex_match(fatal_name_, std::regex(R"(server-[0-9]+-[0-9]{8}-fatal-dump\.log)"))) << fatal_name_;
}

TEST_F(StartProbeTest, TheExecutablesOwnConfigurationComesBeforeTheWorkingDirectorys) {
  WriteFileText(exe_dir_ / "server.config.json", R"({"probe":"exe-dir"})");
  WriteFileText(work_ / "app.config.json", R"({"probe":"cwd"})");
  RunResult run = Run({});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find("加载配置文件成功:" + (exe_dir_ / "server.config.json").string()), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("probe=exe-dir "), std::string::npos) << run.out;
}

TEST_F(StartProbeTest, ABrokenCandidateIsLoggedAndTheNextOneLoads) {
  // The parser's excerpt of a broken file would quote the key after the fault.
  WriteFileText(work_ / "server.config.json", R"({"probe": oops, "internal-key":"k3y-of-the-broken-file"})");
  fs::create_directories(work_ / "config/app.config.json");  // a folder by a candidate's name
  WriteFileText(work_ / "app.config.json", R"({"probe":"cwd"})");
  RunResult run = Run({});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  const size_t broken = run.out.find("加载配置文件[server.config.json]出现异常:");
  const size_t folder = run.out.find("加载配置文件[config/app.config.json]出现异常:");
  const size_t loaded = run.out.find("加载配置文件成功:app.config.json");
  ASSERT_NE(broken, std::string::npos) << run.out;
  ASSERT_NE(folder, std::string::npos) << run.out;
  ASSERT_NE(loaded, std::string::npos) << run.out;
  EXPECT_LT(broken, folder);
  EXPECT_LT(folder, loaded);
  EXPECT_NE(run.out.find("] [EROR] 加载配置文件[server.config.json]"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("k3y"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("probe=cwd "), std::string::npos) << run.out;
}

TEST_F(StartProbeTest, NoConfigurationEndsAfterAnErrorRecord) {
  RunResult run = Run({});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("] [EROR] 没有找到可用的应用配置文件 ("), std::string::npos) << run.out;
}

TEST_F(StartProbeTest, LogXmlBesideTheExecutableWinsAndEveryQueuedRecordIsWrittenAtTheEnd) {
  WriteFileText(work_ / "app.config.json", "{}");
  WriteFileText(exe_dir_ / "log.xml", R"(<logging><filter><type>file</type><level>INFO</level>
    <property name="filename">log/probe.log</property><property name="format">%P %M</property>
    <property name="cachesize">1M</property></filter></logging>)");
  WriteFileText(work_ / "log.xml", R"(<logging><filter><type>console</type><level>FINEST</level></filter></logging>)");
  for (const char* run_name : {"first", "second"}) {
    RunResult run = Run({}, {"PROBE_BURST=3000"});
    EXPECT_EQ(run.exit_code, 0) << run_name << run.fatal;
    EXPECT_EQ(run.out, "") << run_name;  // the working directory's console filter is not read
  }
  // The second run moved the first run's file aside at its first record.
  for (const char* name : {"log/probe-SQL.log", "log/probe-SQL.log.1"}) {
    const std::string text = ReadFileText(work_ / name);
    size_t lines = 0;
    for (size_t at = text.find("SQL burst "); at != std::string::npos; at = text.find("SQL burst ", at + 1)) ++lines;
    EXPECT_EQ(lines, 3000u) << name;
    EXPECT_NE(text.find("SQL burst 2999\r\n"), std::string::npos) << name;
  }
  EXPECT_FALSE(fs::exists(work_ / "log/probe-SQL.log.2"));
  EXPECT_NE(ReadFileText(work_ / "log/probe.log").find(" 加载配置文件成功:app.config.json\r\n"), std::string::npos);
}

TEST_F(StartProbeTest, AnUnreadableLogXmlIsReportedAndTheConsoleTakesOver) {
  WriteFileText(work_ / "app.config.json", "{}");
  WriteFileText(work_ / "log.xml", "<logging><filter>");
  RunResult run = Run({});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.fatal.rfind("LoadConfiguration: Error: Could not parse XML configuration in \"log.xml\": ", 0), 0u)
      << run.fatal;
  EXPECT_NE(run.out.find("] [INFO] 加载配置文件成功:app.config.json ("), std::string::npos) << run.out;

  fs::remove(work_ / "log.xml");
  fs::create_directories(work_ / "log.xml");  // exists, but cannot be read
  run = Run({});
  EXPECT_EQ(run.fatal.rfind("LoadConfiguration: Error: Could not read \"log.xml\": ", 0), 0u) << run.fatal;
  EXPECT_NE(run.out.find("] [INFO] 加载配置文件成功:app.config.json ("), std::string::npos) << run.out;
}

}  // namespace
}  // namespace gnss
