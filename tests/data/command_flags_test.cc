/*
 * Checks a command-line option parser with tables of argument lists: the forms it accepts, the
 * ones it refuses and the usage text. Options have to be declared on a FlagSet before Parse runs;
 * Parse then keeps their values in the set and returns an outcome, a message and the arguments
 * left over. Each case parses into a FlagSet of its own, so no value carries over.
 */
#include "data/command_flags.h"

#include <gtest/gtest.h>

namespace gnss {
namespace {

// Both defaults are empty, so an option left out and one given as "-uuidfile=" read the same.
FlagSet UuidFlags() {
  FlagSet flags("server");
  flags.DefineString("uuidfile", "", "");
  flags.DefineString("app-uuid", "", "");
  return flags;
}

TEST(FlagSet, AcceptsEveryFormOfADeclaredOption) {
  struct Case {
    std::vector<std::string> args;
    std::string uuidfile;
    std::string app_uuid;
    std::vector<std::string> rest;
  };
  // The first "=" alone splits, so -uuidfile=a=b gives a=b. A lone "-" ends the options and stays
  // in rest, while "--" ends them and is dropped.
  const Case cases[] = {
      {{}, "", "", {}},
      {{"-uuidfile=x"}, "x", "", {}},
      {{"-uuidfile", "x"}, "x", "", {}},
      {{"--uuidfile=x", "--app-uuid", "y"}, "x", "y", {}},
      {{"-uuidfile="}, "", "", {}},
      {{"-uuidfile=a=b"}, "a=b", "", {}},
      {{"-uuidfile", "-app-uuid"}, "-app-uuid", "", {}},  // a value may look like an option
      {{"-uuidfile=1", "-uuidfile=2"}, "2", "", {}},
      {{"run", "-port=1"}, "", "", {"run", "-port=1"}},  // stops at the first non-option
      {{"-app-uuid=u", "-", "-x"}, "", "u", {"-", "-x"}},
      {{"--", "-port=1"}, "", "", {"-port=1"}},
  };
  for (const Case& c : cases) {
    FlagSet flags = UuidFlags();
    FlagParseResult result = flags.Parse(c.args);
    ASSERT_EQ(result.outcome, FlagParseOutcome::kOk) << result.message;
    EXPECT_EQ(flags.StringValue("uuidfile"), c.uuidfile);
    EXPECT_EQ(flags.StringValue("app-uuid"), c.app_uuid);
    EXPECT_EQ(result.rest, c.rest);
  }
}

TEST(FlagSet, RefusesUnknownMissingAndMalformedOptions) {
  struct Case {
    std::vector<std::string> args;
    FlagParseOutcome outcome;
    std::string message;
  };
  // An unknown option is named with one dash even when two were typed; a syntax fault quotes the
  // argument as given. Help needs no declaration.
  const Case cases[] = {
      {{"-port=1"}, FlagParseOutcome::kError, "flag provided but not defined: -port"},
      {{"--port", "1"}, FlagParseOutcome::kError, "flag provided but not defined: -port"},
      {{"-uuidfile"}, FlagParseOutcome::kError, "flag needs an argument: -uuidfile"},
      {{"---uuidfile=x"}, FlagParseOutcome::kError, "bad flag syntax: ---uuidfile=x"},
      {{"-=x"}, FlagParseOutcome::kError, "bad flag syntax: -=x"},
      {{"-h"}, FlagParseOutcome::kHelp, ""},
      {{"--help"}, FlagParseOutcome::kHelp, ""},
      {{"-uuidfile=x", "-help=1"}, FlagParseOutcome::kHelp, ""},
  };
  for (const Case& c : cases) {
    FlagSet flags = UuidFlags();
    FlagParseResult result = flags.Parse(c.args);
    EXPECT_EQ(result.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(result.message, c.message);
  }
}

TEST(FlagSet, UsageListsTheOptionsByName) {
  FlagSet flags = UuidFlags();
  // Declared last but listed in the middle; its default is printed because it is not empty.
  flags.DefineString("mode", "fast", "how to run");
  EXPECT_EQ(flags.Usage(),
            "Usage of server:\n"
            "  -app-uuid string\n    \t\n"
            "  -mode string\n    \thow to run (default \"fast\")\n"
            "  -uuidfile string\n    \t\n");
}

}  // namespace
}  // namespace gnss
