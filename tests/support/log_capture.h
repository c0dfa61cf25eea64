// A logger for tests that keeps every record (type and message) in memory,
// as the process logger keeps it (a "SQL" message within its bound),
// installed as AppLogger for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logger.h"

namespace gnss::testing {

class CapturedLog : public ILogger {
 public:
  struct Line {
    std::string type;
    std::string message;
    LogLevel level = 0;
  };

  void Close() override {}
  void Log(const LogCall& call) override {
    std::string message = call.formatted() ? FormLogMessage(call.format, call.values) : JoinLogValues(call.values);
    BoundLogMessage(call.type, message);
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({std::string(call.type), message, call.level});
  }
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The lines of one record type, for a test that must not count what other
  // threads of the process log meanwhile (a plug-in reconnecting, say).
  std::vector<Line> LinesOfType(std::string_view type) const {
    std::vector<Line> of_type;
    for (auto& line : lines()) {
      if (line.type == type) of_type.push_back(std::move(line));
    }
    return of_type;
  }
  // The first line whose message holds `part`, or an empty line.
  Line Find(const std::string& part) const {
    for (const auto& line : lines()) {
      if (line.message.find(part) != std::string::npos) return line;
    }
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Installs a CapturedLog as AppLogger; puts the plain fallback back afterwards.
class LogCapture {
 public:
  LogCapture() : log_(std::make_shared<CapturedLog>()) { SetLogger(log_); }
  ~LogCapture() { SetLogger(DefaultLogger::Instance()); }
  CapturedLog& log() { return *log_; }

 private:
  std::shared_ptr<CapturedLog> log_;
};

}  // namespace gnss::testing
