// The process's command-line options: a dash (or two) and the option name,
// then its value after a blank or an equals sign; parsing stops at the first
// argument that is not an option. A FlagSet has one owner (the entry's thread).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gnss {

enum class FlagParseOutcome {
  kOk,
  kHelp,   // "-h" or "-help" without such an option declared: show the usage
  kError,  // an option not declared, a missing value or a malformed option
};

struct FlagParseResult {
  FlagParseOutcome outcome = FlagParseOutcome::kOk;
  std::string message;            // the complaint, for kError
  std::vector<std::string> rest;  // the arguments from the first non-option on
};

// Text-valued options with a default and a help text.
class FlagSet {
 public:
  explicit FlagSet(std::string program = "") : program_(std::move(program)) {}

  void SetProgram(std::string program) { program_ = std::move(program); }
  const std::string& program() const { return program_; }

  // Declares an option; a second declaration of one name replaces the first.
  void DefineString(const std::string& name, std::string default_value, std::string help);
  bool IsDefined(std::string_view name) const;
  // The parsed value of an option, its default before parsing, empty when not declared.
  std::string StringValue(std::string_view name) const;

  // Parses the arguments that follow the program name.
  FlagParseResult Parse(std::span<const std::string> args);
  // "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  struct Option {
    std::string value;
    std::string default_value;
    std::string help;
  };
  std::string program_;
  std::map<std::string, Option, std::less<>> options_;
};

// The process-wide parser the entry declares its options on.
FlagSet& CommandLineFlags();

// Declares "uuidfile" and "app-uuid" (texts, empty by default, no help text).
// Their values are accepted and used by nothing.
void CmdFlagPrepareUUIDFile();

// Parses argv[1..] with CommandLineFlags(). On "-h"/"-help" the usage goes to
// standard error and the process ends with code 0; on a bad option the
// complaint and the usage go there and it ends with code 2, at once. Called
// before StartProj, so that standard error is still the terminal.
void ParseCommandLine(int argc, const char* const* argv);

}  // namespace gnss
