/*
 * Turns the command line into text values kept in one process-wide option table, or prints the
 * usage and ends the process. Options must be declared before parsing, because Parse refuses names
 * it can't find. Parse only stores values and reports an outcome; ParseCommandLine does the
 * printing and exiting. Later reads through StringValue see the same table.
 */
#include "data/command_flags.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/format.h"
#include "foundation/no_destructor.h"

namespace gnss {

void FlagSet::DefineString(const std::string& name, std::string default_value, std::string help) {
  // Creates the entry or reuses an existing one, so declaring a name again also discards a value
  // already parsed for it.
  Option& option = options_[name];
  option.value = default_value;
  option.default_value = std::move(default_value);
  option.help = std::move(help);
}

bool FlagSet::IsDefined(std::string_view name) const {
  return options_.find(name) != options_.end();
}

std::string FlagSet::StringValue(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? std::string() : it->second.value;
}

FlagParseResult FlagSet::Parse(std::span<const std::string> args) {
  FlagParseResult result;
  size_t i = 0;
  auto fail = [&](std::string message) {
    result.outcome = FlagParseOutcome::kError;
    result.message = std::move(message);
    return result;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" stops parsing too but, unlike "--", stays in the rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(Sprintf("bad flag syntax: %s", arg));
    ++i;
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits: "-a=b=c" gives "a" the value "b=c". "-a=" sets an empty value,
    // and has_value keeps it from taking the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "help" || name == "h") {
        result.outcome = FlagParseOutcome::kHelp;
        return result;
      }
      return fail(Sprintf("flag provided but not defined: -%s", name));
    }
    if (!has_value) {
      if (i >= args.size()) return fail(Sprintf("flag needs an argument: -%s", name));
      // Taken as it stands, even with a leading dash: "-uuidfile -x" stores "-x".
      value = args[i++];
    }
    // A repeated option keeps its last value. Values stored before a later error or help request
    // are not rolled back.
    it->second.value = std::string(value);
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::Usage() const {
  std::string out = Sprintf("Usage of %s:\n", program_);
  for (const auto& [name, option] : options_) {
    out += Sprintf("  -%s string\n    \t%s", name, option.help);
    if (!option.default_value.empty()) out += Sprintf(" (default %q)", option.default_value);
    out += "\n";
  }
  return out;
}

FlagSet& CommandLineFlags() {
  static NoDestructor<FlagSet> flags;
  return flags.get();
}

void CmdFlagPrepareUUIDFile() {
  FlagSet& flags = CommandLineFlags();
  flags.DefineString("uuidfile", "", "");
  flags.DefineString("app-uuid", "", "");
}

namespace {

// Ends the process at once: no exit handlers, as nothing of the start-up is to
// be undone this early, and the logger's thread may still be running.
[[noreturn]] void EndProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

void ParseCommandLine(int argc, const char* const* argv) {
  FlagSet& flags = CommandLineFlags();
  if (argc > 0 && argv[0] != nullptr) flags.SetProgram(argv[0]);
  std::vector<std::string> args;
  // A null entry becomes an empty text, which ends the options unless it is taken as a value.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  FlagParseResult result = flags.Parse(args);
  switch (result.outcome) {
    case FlagParseOutcome::kOk:
      return;
    case FlagParseOutcome::kHelp:
      std::fputs(flags.Usage().c_str(), stderr);
      EndProcess(0);
    case FlagParseOutcome::kError:
      std::fputs((result.message + "\n" + flags.Usage()).c_str(), stderr);
      EndProcess(2);
  }
}

}  // namespace gnss
