/*
 * Tests the command line at three levels: the parser alone, the settings commands against
 * in-memory storage, and the built program run through a shell. Parsing yields a variant that
 * holds either an Invocation or an error text, and the parser tests check which of the two came
 * back. The settings tests pass the Invocation on to runSettingsCommand and examine its exit
 * status, both output streams and the stored values. Status 2 means bad input there, while the
 * program tests expect 1 for output that could not be written.
 */
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/CommandLine.h"
#include "settings/SettingsStore.h"
#include "testsupport/TempDir.h"

namespace lumivane {
namespace {

std::variant<Invocation, std::string> parse(std::vector<std::string_view> args) { return parseCommandLine(args); }

TEST(CommandLine, ParsesEveryAction) {
  const std::pair<std::vector<std::string_view>, Invocation::Action> rows[] = {
      {{}, Invocation::Action::tray},
      {{"--headless"}, Invocation::Action::headless},
      {{"--help"}, Invocation::Action::help},
      {{"-h"}, Invocation::Action::help},
      {{"--version"}, Invocation::Action::version},
      {{"--list"}, Invocation::Action::list},
      {{"--status"}, Invocation::Action::status},
      {{"--platform", "xcb"}, Invocation::Action::tray},
  };
  for (const auto& [args, action] : rows) {
    auto parsed = parse(args);
    // Has to be an ASSERT, since std::get below throws when the error text is held. The streamed
    // std::get<std::string> is evaluated only on failure, when that text is there to read.
    ASSERT_TRUE(std::holds_alternative<Invocation>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<Invocation>(parsed).action, action) << (args.empty() ? "" : args[0]);
  }
  auto status = std::get<Invocation>(parse({"--status", "--json"}));
  EXPECT_EQ(status.action, Invocation::Action::status);
  EXPECT_TRUE(status.json);
  // In the joined form the first '=' ends the option and the next one ends the key; whatever
  // follows belongs to the value, so "--set=clientID=a=b" gives the key clientID and the value
  // "a=b".
  auto set = std::get<Invocation>(parse({"--set", "showModel=false", "--set=clientID=a=b"}));
  ASSERT_EQ(set.assignments.size(), 2U);
  EXPECT_EQ(set.assignments[1], (std::pair<std::string, std::string>{"clientID", "a=b"}));
  EXPECT_EQ(std::get<Invocation>(parse({"--get", "clientID"})).key, "clientID");
}

// The rows cover an unknown option, missing values, an assignment without '=', --json without
// --status, and two actions at once.
TEST(CommandLine, RejectsBadArguments) {
  for (auto args :
       std::vector<std::vector<std::string_view>>{{"--bogus"},
                                                  {"--get"},
                                                  {"--set"},
                                                  {"--set", "novalue"},
                                                  {"--json"},
                                                  {"--list", "--headless"},
                                                  {"-platform"},
                                                  // Qt's platform is the tray program's; nothing else would use it.
                                                  {"--headless", "-platform", "xcb"},
                                                  {"-platform", "xcb", "--status"}}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse(args))) << args[0] << " " << args.size();
  }
}

TEST(CommandLine, RejectsAValueOnAnOptionThatTakesNone) {
  // "--json=false" must not turn JSON on, nor "--headless=no" start the headless program.
  for (auto args : std::vector<std::vector<std::string_view>>{
           {"--status", "--json=false"}, {"--headless=no"}, {"--list=all"}, {"--version=2"}, {"--help=set"}}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse(args))) << args.back();
  }
}

TEST(CommandLine, RefusesASecondGetRatherThanAnsweringOnlyTheLast) {
  // "--get showModel --get clientID" printed clientID's value alone and exited 0, so the first
  // key's value was silently missing from the answer.
  EXPECT_TRUE(std::holds_alternative<std::string>(parse({"--get", "showModel", "--get", "clientID"})));
  EXPECT_TRUE(std::holds_alternative<std::string>(parse({"--get=showModel", "--get=clientID"})));
}

TEST(CommandLine, QtsPlatformChoiceReachesTheTrayProgram) {
  // `-platform xcb` is how a Qt program is run through XWayland when the Wayland tray fails;
  // the tray program looks for it, so the parser must let it through to the tray.
  for (auto args : std::vector<std::vector<std::string_view>>{{"-platform", "xcb"}, {"-platform", "offscreen"}}) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<Invocation>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<Invocation>(parsed).action, Invocation::Action::tray);
  }
}

class SettingsCommandTest : public ::testing::Test {
 protected:
  // Clears both streams first, so a test sees the output of its latest command alone. Each run
  // gets a new SettingsStore over the same storage, so what one command sets reaches the next
  // through that storage. The arguments must parse, or std::get throws.
  int run(std::vector<std::string_view> args) {
    out.str("");
    err.str("");
    auto inv = std::get<Invocation>(parse(std::move(args)));
    SettingsStore store(storage);
    return runSettingsCommand(inv, store, out, err);
  }
  MemoryStorage storage;
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(SettingsCommandTest, SetWritesEachKeyWithItsTypeAndGetReadsItBack) {
  EXPECT_EQ(run({"--set", "clientID=1234", "--set", "showModel=off", "--set", "activityType=5", "--set",
                 "idleWindowSeconds=600.5"}),
            0);
  EXPECT_EQ(storage.values.at("clientID"), SettingValue(std::string("1234")));
  EXPECT_EQ(storage.values.at("showModel"), SettingValue(false));
  EXPECT_EQ(storage.values.at("activityType"), SettingValue(std::int64_t{5}));
  EXPECT_EQ(storage.values.at("idleWindowSeconds"), SettingValue(600.5));
  EXPECT_EQ(run({"--get", "idleWindowSeconds"}), 0);
  // --get prints the bare value and a newline, whereas --list prints key=value lines and includes
  // settings that were never set, such as largeImageKey with its default.
  EXPECT_EQ(out.str(), "600.5\n");
  EXPECT_EQ(run({"--list"}), 0);
  EXPECT_NE(out.str().find("showModel=false\n"), std::string::npos);
  EXPECT_NE(out.str().find("largeImageKey=claude-color\n"), std::string::npos);
}

// Boolean words are accepted in any mix of case shown here, and numbers may carry a single leading
// plus sign.
TEST_F(SettingsCommandTest, EverySpellingOfAValueIsStoredWithTheSettingsType) {
  const std::pair<const char*, SettingValue> rows[] = {
      {"showModel=yes", true},
      {"showModel=NO", false},
      {"showModel=On", true},
      {"showModel=off", false},
      {"showModel=TRUE", true},
      {"showModel=0", false},
      {"showModel=1", true},
      {"activityType=+3", std::int64_t{3}},
      {"activityType=-1", std::int64_t{-1}},
      {"idleWindowSeconds=+600", 600.0},
      {"idleWindowSeconds=1e3", 1000.0},
  };
  for (const auto& [assignment, expected] : rows) {
    // Without this, a value left by an earlier row could satisfy the lookup below even if this run
    // wrote nothing.
    storage.values.clear();
    ASSERT_EQ(run({"--set", assignment}), 0) << assignment << ": " << err.str();
    std::string_view text(assignment);
    // The key is the text before '=': for "activityType=+3" find gives 12, and the first 12
    // characters are "activityType".
    EXPECT_EQ(storage.values.at(std::string(text.substr(0, text.find('=')))), expected) << assignment;
  }
}

// The bad values include an empty number, doubled signs, an infinite number and a text ending in
// the lone byte E9, which opens a UTF-8 sequence that never continues.
TEST_F(SettingsCommandTest, BadInputIsExitTwoWithOneLineAndNothingWritten) {
  for (auto bad : {"activityType=1.5", "showModel=maybe", "idleWindowSeconds=inf", "nope=1",
                   "activityType=", "activityType=+-3", "idleWindowSeconds=+-5", "clientID=caf\xe9"}) {
    // The valid assignment comes first on purpose: storage that is still empty after the loop
    // shows that a later bad one stops the whole command before anything is written.
    EXPECT_EQ(run({"--set", "clientID=1", "--set", bad}), 2) << bad;
    std::string message = err.str();
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  }
  EXPECT_TRUE(storage.values.empty());
  EXPECT_EQ(run({"--get", "nope"}), 2);
  // The line names the type; the boolean spellings cannot be guessed from its name, so it gives them.
  const std::pair<const char*, const char*> messages[] = {
      {"showModel=maybe",
       "lumivane: showModel: 'maybe' is not a valid boolean (true or false; also yes/no, on/off, 1/0)\n"},
      {"idleWindowSeconds=soon", "lumivane: idleWindowSeconds: 'soon' is not a valid number\n"},
      {"activityType=two", "lumivane: activityType: 'two' is not a valid integer\n"},
  };
  for (const auto& [bad, message] : messages) {
    EXPECT_EQ(run({"--set", bad}), 2);
    EXPECT_EQ(err.str(), message);
  }
}

// A script runs `lumivane --list > saved.txt` and trusts the exit status: output that never
// reached its file (a full disk, a closed descriptor) must not read as success.
TEST(CommandLineProgram, OutputThatCannotBeWrittenIsAFailure) {
  test::TempHome home;
  for (const char* args : {"--help", "--version", "--list", "--get clientID", "--status", "--status --json"}) {
    // Writes to /dev/full fail as on a full disk, and ">&-" starts the program with standard
    // output closed. Short output may sit in a buffer, so the failure may not show until it is
    // flushed.
    for (const char* redirect : {">/dev/full", ">&-"}) {
      const std::string command = std::string(LUMIVANE_BINARY) + " " + args + " " + redirect + " 2>/dev/null";
      const int status = std::system(command.c_str());
      // std::system returns a wait status, which has to be taken apart before the exit code can be
      // compared. A shell that cannot find the binary exits with 127, so that case fails the check
      // for 1 too.
      ASSERT_TRUE(WIFEXITED(status)) << command;
      EXPECT_EQ(WEXITSTATUS(status), 1) << command;
    }
  }
}

}  // namespace
}  // namespace lumivane
