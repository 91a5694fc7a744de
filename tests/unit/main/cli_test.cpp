/*
 * Checks parse_cli_args, which turns an argument list into either a filled Cli or a CliExit
 * carrying an exit code and the texts for stdout and stderr. Two helpers unwrap that variant and
 * record a test failure when the other alternative comes back, so each table-driven test can
 * compare plain values. Accepted forms are compared whole against a default Cli with only the
 * named fields changed. Rejected forms must exit with 2 and a one-line message. Version and help
 * must exit with 0 and print only on stdout.
 */
#include "main/cli.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/version.hpp"

namespace qb {
namespace {

using Args = std::vector<std::string>;

// Returns a default Cli after recording a failure when parsing ended in an exit. The calling
// comparison still runs, and the failure shows the exit code and error text.
Cli parse_ok(const Args& args) {
  auto result = parse_cli_args(args);
  if (auto* exit = std::get_if<CliExit>(&result)) {
    ADD_FAILURE() << "exit " << exit->code << ": " << exit->err;
    return {};
  }
  return std::get<Cli>(result);
}

// Returns a default CliExit after recording a failure when the arguments parsed into a Cli instead
// of an exit.
CliExit parse_exit(const Args& args) {
  auto result = parse_cli_args(args);
  if (!std::holds_alternative<CliExit>(result)) {
    ADD_FAILURE() << "parsed without exit";
    return {};
  }
  return std::get<CliExit>(result);
}

TEST(CliTest, ValidForms) {
  // Builds the expected Cli from a default one plus the given edit, so each case names only the
  // fields its arguments set.
  auto with = [](auto change) {
    Cli c;
    change(c);
    return c;
  };
  // An empty list must give the default Cli. Ports are read as plain decimal, so "0080" gives 80
  // and 65535 is the largest accepted port. post_update takes values up to 4294967295, the largest
  // unsigned 32-bit value.
  const std::vector<std::pair<Args, Cli>> cases = {
      {{}, Cli{}},
      {{"--preflight"}, with([](Cli& c) { c.preflight = true; })},
      {{"--preflight", "--quit", "--firewall-apply", "--firewall-remove", "--uninstall-cleanup"},
       with([](Cli& c) {
         c.preflight = c.quit = c.firewall_apply = c.firewall_remove = c.uninstall_cleanup = true;
       })},
      {{"--port", "0"}, with([](Cli& c) { c.port = 0; })},
      {{"--port=65535"}, with([](Cli& c) { c.port = 65535; })},
      {{"--port", "0080"}, with([](Cli& c) { c.port = 80; })},  // decimal, not octal
      {{"--dashboard-port", "5000"}, with([](Cli& c) { c.dashboard_port = 5000; })},
      {{"--post-update", "4294967295"}, with([](Cli& c) { c.post_update = 4294967295u; })},
      {{"--quit", "--port", "28899", "--post-update", "1234"}, with([](Cli& c) {
         c.quit = true;
         c.port = 28899;
         c.post_update = 1234;
       })},
      {{"-v"}, with([](Cli& c) { c.verbose = 1; })},
      {{"-vv"}, with([](Cli& c) { c.verbose = 2; })},
      {{"-v", "-v"}, with([](Cli& c) { c.verbose = 2; })},
      {{"--verbose", "--verbose"}, with([](Cli& c) { c.verbose = 2; })},
      {{"-vvv", "--verbose", "--preflight"}, with([](Cli& c) {
         c.verbose = 4;
         c.preflight = true;
       })},
      {Args(300, "-v"), with([](Cli& c) { c.verbose = 255; })},
  };
  // Verbosity adds one per v, whether grouped, repeated or spelled --verbose: "-vvv" plus
  // "--verbose" gives 4. Three hundred separate "-v" stop at 255 instead of wrapping.
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(parse_ok(args), expected);
  }
}

// Every rejected form must give code 2, nothing on stdout, and a stderr text naming the option
// and, where there is one, the offending value in quotes. The cases cover values that are out of
// range, negative, hex, binary, signed, empty or space-led. They also cover a missing value, a
// repeated option, unknown options, a stray positional word and a value given to --verbose.
TEST(CliTest, MalformedFormsExitWithTwo) {
  // Each case: arguments and texts the one-line message must name.
  const std::vector<std::pair<Args, std::vector<std::string>>> cases = {
      {{"--port", "70000"}, {"--port", "'70000'"}},
      {{"--port", "65536"}, {"--port", "'65536'"}},
      {{"--port", "-1"}, {"--port", "'-1'"}},
      {{"--port", "0x10"}, {"--port", "'0x10'"}},
      {{"--port", "0b1"}, {"--port", "'0b1'"}},
      {{"--port", "+5"}, {"--port", "'+5'"}},
      {{"--port", ""}, {"--port", "''"}},
      {{"--port", " 5"}, {"--port", "' 5'"}},
      {{"--dashboard-port", "abc"}, {"--dashboard-port", "'abc'"}},
      {{"--post-update", "4294967296"}, {"--post-update", "'4294967296'"}},
      {{"--post-update", "-5"}, {"--post-update", "'-5'"}},
      {{"--port"}, {"--port"}},
      {{"--port", "1", "--port", "2"}, {"--port"}},
      {{"--bogus"}, {"--bogus"}},
      {{"stray"}, {"stray"}},
      {{"--verbose=3"}, {"verbose"}},
      {{"-x"}, {"-x"}},
  };
  for (const auto& [args, named] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const CliExit exit = parse_exit(args);
    EXPECT_EQ(exit.code, 2);
    EXPECT_EQ(exit.out, "");
    // The fixed hint adds a second line of its own, so it is cut off before the newline check; any
    // newline left after that means the message itself spans lines.
    const std::string tail = "\nRun with --help for more information.\n";
    ASSERT_TRUE(exit.err.ends_with(tail)) << exit.err;
    const std::string message = exit.err.substr(0, exit.err.size() - tail.size());
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    for (const auto& text : named) EXPECT_NE(message.find(text), std::string::npos) << message;
  }
}

// Both spellings must print the app name and kVersion with a trailing newline on stdout, exit 0,
// and leave stderr empty.
TEST(CliTest, VersionExitsZero) {
  for (const char* flag : {"-V", "--version"}) {
    const CliExit exit = parse_exit({flag});
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.out, "quillBOARD " + std::string(kVersion) + "\n");
    EXPECT_EQ(exit.err, "");
  }
}

// Each option's name and its full description line, including the closing newline, must appear in
// the help text. Any change to the help wording must also be made in this list.
TEST(CliTest, HelpExitsZeroWithEveryText) {
  const std::vector<std::string> texts = {
      "Use your phone as a text and image input device for this PC.",
      "quillBOARD",
      "--preflight ",
      "Report LAN reachability and exit. Read-only: never elevates, never binds\n",
      "--firewall-apply ",
      "Create the inbound firewall rule for the phone listener, then exit. Requires elevation; the "
      "app relaunches itself with this flag\n",
      "--firewall-remove ",
      "Remove this app's inbound firewall rules, then exit. Requires elevation\n",
      "--quit ",
      "Ask the running copy (on --port, else the stored port) to quit, and wait until it has. Exit "
      "0 = it quit, 1 = none was running, 2 = it did not quit in time. The setup package's hook "
      "for replacing the exe\n",
      "--uninstall-cleanup ",
      "Undo what this app registered outside its own folder: the logon task, Startup shortcuts, "
      "and the firewall rule (one UAC prompt, only when a rule exists). Best-effort, always exit "
      "0. The uninstaller's hook\n",
      "--port PORT ",
      "Port for --preflight / --firewall-apply / --firewall-remove. Without it, the port stored in "
      "quillBOARD.cfg -- the same one the app listens on. Ignored by a normal launch; use "
      "--dashboard-port there\n",
      "--dashboard-port PORT ",
      "The app's port for this run only: the loopback dashboard/API and, with LAN mode on, the "
      "phone listener too (`lan_server`). Without it, the port stored in quillBOARD.cfg (set from "
      "the dashboard; default 28899)\n",
      "--post-update OLDPID ",
      "Internal: set on the process launched by an auto-update. Waits for the old process to exit "
      "before contesting the single-instance lock\n",
      "-v,--verbose ",
      "-v for info, -vv for debug\n",
      "-h,--help",
      "-V,--version",
  };
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    // Help wins even after other options.
    const CliExit exit = parse_exit({"--preflight", flag});
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.err, "");
    // Each entry is looked up as a substring, so the order of entries and the spacing between them
    // are not checked, but each entry's own text must match exactly.
    for (const auto& text : texts) EXPECT_NE(exit.out.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qb
