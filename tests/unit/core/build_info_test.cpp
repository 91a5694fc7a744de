/*
 * These tests check how the build description is read from BUILD_* variables, with defaults for
 * unset or invalid UTF-8 values. They also check how that description becomes the identity string,
 * the formatted build date and the start banner. The fixture unsets every variable and pins TZ to
 * UTC, so the defaults and dates are fixed. set pushes another ScopedEnv onto the same stack, and
 * the destructor pops them newest first.
 */
#include "core/build_info.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/version.hpp"
#include "support/log_state.hpp"

namespace qb {
namespace {

using test::ScopedEnv;

constexpr const char* kVariables[] = {"BUILD_ARCHITECTURE", "BUILD_PLATFORM", "BUILD_HOST_NATIVE",
                                      "BUILD_TIMESTAMP", "BUILD_PROFILE"};

// Each test starts from an unset build description, in UTC.
class BuildInfoTest : public ::testing::Test {
 protected:
  BuildInfoTest() {
    for (const char* name : kVariables)
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  ~BuildInfoTest() override {
    while (!env_.empty()) env_.pop_back();  // newest first, so the oldest value comes back
  }
  void set(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // format_build_date renders local time, so TZ is pinned to UTC here. BuildDateIsLocalTime shows
  // the effect of changing it.
  ScopedEnv tz_{"TZ", "UTC"};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(BuildInfoTest, DefaultsWhenUnset) {
  const BuildInfo info = BuildInfo::from_env();
  EXPECT_EQ(info.architecture, "x86_64");
  EXPECT_EQ(info.platform, "linux");
  EXPECT_EQ(info.host_native, "");
  EXPECT_EQ(info.timestamp, "1792126016");
  EXPECT_EQ(info.profile, "release");
  // The identity joins name, version, profile, platform and architecture with + in that order. It
  // reads the environment on each call.
  EXPECT_EQ(build_identity(), "quillBOARD+" + std::string(kVersion) + "+release+linux+x86_64");
}

TEST_F(BuildInfoTest, ValuesFromEnvironment) {
  set("BUILD_ARCHITECTURE", "aarch64");
  set("BUILD_PLATFORM", "");  // empty stays empty
  set("BUILD_HOST_NATIVE", "b\xc3\xbcild\xe2\x9c\x93\xf0\x9f\x98\x80");
  set("BUILD_PROFILE", "debug");
  const BuildInfo info = BuildInfo::from_env();
  EXPECT_EQ(info.architecture, "aarch64");
  EXPECT_EQ(info.platform, "");
  EXPECT_EQ(info.host_native, "b\xc3\xbcild\xe2\x9c\x93\xf0\x9f\x98\x80");
  EXPECT_EQ(info.profile, "debug");
  // An empty platform leaves two + signs side by side rather than falling back to the default.
  EXPECT_EQ(build_identity(), "quillBOARD+" + std::string(kVersion) + "+debug++aarch64");
}

TEST_F(BuildInfoTest, InvalidUtf8GivesDefault) {
  const char* bad[] = {
      "\xff",              // never a UTF-8 byte
      "ab\xc3",            // cut short
      "\xc0\xaf",          // overlong "/"
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\x80x",             // stray continuation byte
  };
  for (const char* value : bad) {
    SCOPED_TRACE(::testing::PrintToString(std::string(value)));
    ScopedEnv profile("BUILD_PROFILE", value);
    // Each malformed profile falls back to release entirely; no part of the bad value is kept.
    EXPECT_EQ(BuildInfo::from_env().profile, "release");
  }
}

TEST_F(BuildInfoTest, BuildDateParsing) {
  // Only an optional single sign followed by decimal digits is accepted, with leading zeros
  // allowed. Spaces, hex and fractions give unknown. So does any value outside the signed 64-bit
  // range, and so do the extremes that fit but have no calendar date. "-1" shows that negatives
  // count back from the epoch by one second.
  const std::pair<const char*, const char*> cases[] = {
      {"1792126016", "20261016-044656"},
      {"+1792126016", "20261016-044656"},
      {"0000000000000000000000001", "19700101-000001"},
      {"0", "19700101-000000"},
      {"-1", "19691231-235959"},
      {"", "unknown"},
      {"abc", "unknown"},
      {"+", "unknown"},
      {"-", "unknown"},
      {"+-5", "unknown"},
      {"--5", "unknown"},
      {" 5", "unknown"},
      {"5 ", "unknown"},
      {"0x10", "unknown"},
      {"1.5", "unknown"},
      {"9223372036854775808", "unknown"},   // beyond 64 bits
      {"-9223372036854775809", "unknown"},  // beyond 64 bits
      {"9223372036854775807", "unknown"},   // fits, but no calendar date
      {"-9223372036854775808", "unknown"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(format_build_date(text), expected) << "'" << text << "'";
  }
}

TEST_F(BuildInfoTest, BuildDateIsLocalTime) {
  ScopedEnv tz("TZ", "JST-9");
  // JST-9 is a POSIX TZ value nine hours ahead of UTC, so the clock part moves from 044656 to
  // 134656.
  EXPECT_EQ(format_build_date("1792126016"), "20261016-134656");
}

TEST_F(BuildInfoTest, Banner) {
  const std::string title = "QUILLBOARD v" + std::string(kVersion) + "\n";
  // With nothing set, no Hostname line appears. Once BUILD_HOST_NATIVE is non-empty, that line
  // sits between Platform and Build date, and an unparseable timestamp prints as unknown.
  EXPECT_EQ(start_banner_text(BuildInfo::from_env()), title +
                                                          "Platform: linux-x86_64\n"
                                                          "Build date: 20261016-044656\n"
                                                          "Profile: release\n");

  set("BUILD_HOST_NATIVE", "x86_64-unknown-linux-gnu");
  set("BUILD_TIMESTAMP", "abc");
  set("BUILD_PROFILE", "debug");
  const std::string expected = title +
                               "Platform: linux-x86_64\n"
                               "Hostname: x86_64-unknown-linux-gnu\n"
                               "Build date: unknown\n"
                               "Profile: debug\n";
  EXPECT_EQ(start_banner_text(BuildInfo::from_env()), expected);

  test::StdoutCapture capture;
  // print_start_banner reads the environment itself and writes the same text to standard output.
  print_start_banner();
  EXPECT_EQ(capture.stop(), expected);
}

}  // namespace
}  // namespace qb
