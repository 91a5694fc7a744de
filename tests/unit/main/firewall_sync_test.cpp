// Start-up's alignment of the "manage the firewall rule" setting with the
// rule the firewall has, against stand-in firewall programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "main/startup.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "unit/firewall/stand_ins.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;

// Runs sync_firewall_rule_flag with scripted firewall-cmd answers for each case. When the firewall
// is running and the rule is clearly present or absent, a stored setting that disagrees is
// overwritten and one log line says so. When --state exits 252 with "not running", the stored
// value stays and nothing is logged. A stored value that already matches also logs nothing.
TEST(FirewallRuleSync, ADefiniteAnswerWinsOverTheStoredFlag) {
  enum class Rule { Present, Absent, NoFirewall };
  struct Case {
    Rule rule;
    bool stored;
    bool after;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {Rule::Present,
       false,
       true,
       {"lan: firewall rule for port 5000 is present; setting 'manage the firewall rule' to "
        "true"}},
      {Rule::Absent,
       true,
       false,
       {"lan: firewall rule for port 5000 is absent; setting 'manage the firewall rule' to "
        "false"}},
      {Rule::Present, true, true, {}},
      {Rule::Absent, false, false, {}},
      {Rule::NoFirewall, true, true, {}},
      {Rule::NoFirewall, false, false, {}},
  };
  // Each case gets a fresh temporary folder, environment and scripted programs, with ufw_conf and
  // config_base pointing into that folder. No case sees the host's firewall or another case's
  // files.
  for (const auto& c : cases) {
    test::TempDir dir;
    test::ScopedEnv env;
    test::StandIns stand_ins(dir.path() / "bin", env);
    FirewallSystem sys;
    sys.ufw_conf = dir.path() / "ufw.conf";
    sys.config_base = dir.path() / "config";
    stand_ins.answer("firewall-cmd", "--state",
                     {c.rule == Rule::NoFirewall ? 252 : 0,
                      c.rule == Rule::NoFirewall ? "not running\n" : "running\n"});
    stand_ins.answer("firewall-cmd", "--list-all",
                     {0, c.rule == Rule::Present ? "  ports: 5000/tcp\n" : "  ports: \n"});

    Config config;
    config.lan_firewall_rule = c.stored;
    test::LogCapture log{test::LogCapture::QuietConsole{}};
    sync_firewall_rule_flag(config, 5000, sys);
    EXPECT_EQ(config.lan_firewall_rule, c.after);
    EXPECT_EQ(log.lines(), c.log);
  }
}

}  // namespace
}  // namespace qb
