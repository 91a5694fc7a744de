#include "firewall/firewall.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "unit/firewall/stand_ins.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;
using test::StandInReply;

// ---------------------------------------------------------------------------
// Text rules

TEST(KeyValueFile, FindsTheFirstMatchingKey) {
  struct Case {
    std::string text;
    std::string key;
    std::optional<std::string> value;
  };
  // The key is matched case-sensitively, a line without "=" never matches, and a present but empty
  // value gives "" rather than nullopt.
  const Case cases[] = {
      {"ENABLED=yes\n", "ENABLED", "yes"},
      {"# comment\nENABLED=\"YES\"\r\n", "ENABLED", "YES"},
      {"  ENABLED = 'no'  \n", "ENABLED", "no"},
      {"ENABLED=\"'yes'\"", "ENABLED", "yes"},  // every leading and trailing quote goes
      {"ENABLED=a=b\n", "ENABLED", "a=b"},      // split at the first "=" only
      {"enabled=yes\n", "ENABLED", std::nullopt},
      {"ENABLED\nENABLED yes\n", "ENABLED", std::nullopt},
      {"ENABLED=first\nENABLED=second\n", "ENABLED", "first"},
      {"ENABLED=\n", "ENABLED", ""},
      {"", "ENABLED", std::nullopt},
      {"IPV6=yes\nDEFAULT_INPUT_POLICY=\"DROP\"\n", "DEFAULT_INPUT_POLICY", "DROP"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_key_value_file(c.text, c.key), c.value) << c.text;
  }
}

// Keys are matched whole and case-sensitively, so "forward-ports:" is not taken for "ports:", and
// a line with no colon matches nothing even when its text equals the key.
TEST(ColonValue, FindsTheFirstMatchingKey) {
  struct Case {
    std::string text;
    std::string key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"public (active)\n  target: default\n", "target", "default"},
      {"  ports: 80/tcp 443/tcp  \n", "ports", "80/tcp 443/tcp"},
      {"  ports: \n", "ports", ""},
      {"  forward-ports: 1/tcp\n  ports: 2/tcp\n", "ports", "2/tcp"},
      {"  Ports: 2/tcp\n", "ports", std::nullopt},
      {"  rich rules: rule family=\"ipv4\" port=\"1:2\"\n", "rich rules",
       "rule family=\"ipv4\" port=\"1:2\""},
      {"no colon here\n", "no colon here", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_colon_value(c.text, c.key), c.value) << c.text;
  }
}

// Leading zeros and one leading "+" are allowed; spaces, signs after the first, hex, exponents and
// anything above 65535 are refused, including the twenty-digit value.
TEST(PortNumber, ReadsDecimalU16WithOptionalPlus) {
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"28899", 28899}, {"+28899", 28899}, {"0", 0},      {"065535", 65535},
      {"65535", 65535}, {"65536", {}},     {"70000", {}}, {"", {}},
      {"+", {}},        {"++1", {}},       {"-1", {}},    {"0x10", {}},
      {" 80", {}},      {"80 ", {}},       {"1e3", {}},   {"99999999999999999999", {}},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port_number(text), port) << text;
}

// A "target:" of ACCEPT, in any letter case, opens every port. Otherwise only the first "ports:"
// line counts: tokens are "N/tcp" or an inclusive "A-B/tcp" with lower-case tcp, bad tokens are
// skipped, and a reversed range covers nothing.
TEST(FirewalldZone, ListAllOutputDecidesWhetherThePortIsOpen) {
  const std::string zone_head =
      "public (active)\n  target: default\n  icmp-block-inversion: no\n  interfaces: eth0\n"
      "  services: dhcpv6-client ssh\n";
  struct Case {
    std::string name;
    std::string output;
    std::uint16_t port;
    bool open;
  };
  const Case cases[] = {
      {"target ACCEPT opens every port", "public\n  target: ACCEPT\n  ports: \n", 1, true},
      {"target accept in any case", "  target: aCcEpT\n", 28899, true},
      {"target DROP alone", "  target: DROP\n", 28899, false},
      {"single tcp port", zone_head + "  ports: 28899/tcp\n", 28899, true},
      {"another tcp port", zone_head + "  ports: 28898/tcp\n", 28899, false},
      {"range covers it", zone_head + "  ports: 28000-29000/tcp 5353/udp\n", 28899, true},
      {"range edges", zone_head + "  ports: 28899-28899/tcp\n", 28899, true},
      {"below a range", zone_head + "  ports: 28900-29000/tcp\n", 28899, false},
      {"udp does not count", zone_head + "  ports: 28899/udp\n", 28899, false},
      {"protocol must be lower-case tcp", zone_head + "  ports: 28899/TCP\n", 28899, false},
      {"empty ports line", zone_head + "  ports: \n", 28899, false},
      {"no ports line", zone_head, 28899, false},
      {"plus signs", zone_head + "  ports: +28000-+29000/tcp\n", 28899, true},
      {"junk tokens are skipped",
       zone_head + "  ports: x/tcp 1-/tcp -5/tcp 70000/tcp 28899\n"
                   "  protocols: 28899/tcp\n",
       28899, false},
      {"junk before a match", zone_head + "  ports: abc/tcp 28899/tcp\n", 28899, true},
      {"reversed range matches nothing", zone_head + "  ports: 29000-28000/tcp\n", 28899, false},
      {"services are not looked at", zone_head + "  services: quillboard\n", 28899, false},
      {"first ports line wins",
       zone_head + "  ports: 1/tcp\n  forward-ports: \n  ports: 28899/tcp\n", 28899, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firewalld_zone_allows(c.output, c.port), c.open) << c.name;
  }
}

// Only 10/8, 172.16/12 and 192.168/16 count as private, so loopback, public, 169.254 link-local
// and 100.64 CGNAT addresses are dropped. Adapters whose names hold a virtual word are sorted
// after real ones. Within each group addresses are sorted as numbers, and duplicates are kept.
TEST(LanAddresses, PrivateIpv4OnlyRealAdaptersFirst) {
  struct Case {
    std::string name;
    std::vector<InterfaceAddress> found;
    std::vector<Ipv4> expected;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"loopback and public only",
       {{"lo", {127, 0, 0, 1}}, {"eth0", {8, 8, 8, 8}}, {"eth1", {100, 64, 0, 1}}},
       {}},
      {"link-local and CGNAT are not private",
       {{"eth0", {169, 254, 1, 2}}, {"eth0", {100, 64, 3, 4}}, {"eth0", {192, 168, 1, 9}}},
       {{192, 168, 1, 9}}},
      {"172.16/12 edges",
       {{"a", {172, 15, 0, 1}},
        {"a", {172, 16, 0, 1}},
        {"a", {172, 31, 255, 1}},
        {"a", {172, 32, 0, 1}}},
       {{172, 16, 0, 1}, {172, 31, 255, 1}}},
      {"192.168/16 edges", {{"a", {192, 167, 0, 1}}, {"a", {192, 169, 0, 1}}}, {}},
      {"virtual names sort after real ones, any case",
       {{"DOCKER0", {10, 0, 0, 1}},
        {"vEthernet (WSL)", {10, 0, 0, 2}},
        {"eth0", {192, 168, 1, 5}},
        {"VMware Network Adapter", {10, 0, 0, 3}},
        {"wlan0", {172, 20, 0, 4}}},
       {{172, 20, 0, 4}, {192, 168, 1, 5}, {10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}}},
      {"every virtual word",
       {{"hyper-v", {10, 9, 0, 1}},
        {"vmnet8", {10, 8, 0, 1}},
        {"virtualbox host-only", {10, 7, 0, 1}},
        {"wsl", {10, 6, 0, 1}},
        {"eth9", {10, 200, 0, 1}}},
       {{10, 200, 0, 1}, {10, 6, 0, 1}, {10, 7, 0, 1}, {10, 8, 0, 1}, {10, 9, 0, 1}}},
      {"numeric order, not text order",
       {{"e", {192, 168, 10, 1}}, {"e", {192, 168, 9, 1}}, {"e", {10, 0, 0, 100}}},
       {{10, 0, 0, 100}, {192, 168, 9, 1}, {192, 168, 10, 1}}},
      {"duplicates stay",
       {{"e", {10, 1, 1, 1}}, {"f", {10, 1, 1, 1}}},
       {{10, 1, 1, 1}, {10, 1, 1, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_lan_addresses(c.found), c.expected) << c.name;
  }
}

// The order follows select_lan_addresses: eth0, a real adapter, comes before docker0 even though
// docker0 is listed first.
TEST(LanAddresses, ListenAddressesCarryThePortInTheSameOrder) {
  FirewallSystem sys;
  sys.interfaces = [] {
    return std::vector<InterfaceAddress>{{"docker0", {172, 17, 0, 1}}, {"eth0", {10, 1, 2, 3}}};
  };
  auto listen = lan_listen_addresses(5000, sys);
  ASSERT_EQ(listen.size(), 2u);
  EXPECT_EQ(listen[0].text(), "10.1.2.3:5000");
  EXPECT_EQ(listen[1].text(), "172.17.0.1:5000");
}

// Reads this machine's real interface list, so the test relies on the host having a loopback
// address.
TEST(LanAddresses, TheSystemListHasLoopback) {
  auto found = read_interface_addresses();
  bool loopback = false;
  for (const auto& a : found) loopback |= a.ip == Ipv4{127, 0, 0, 1};
  EXPECT_TRUE(loopback);
  // Loopback is never a LAN address, whatever else this machine has.
  for (const auto& ip : lan_ipv4_addresses()) EXPECT_NE(ip[0], 127);
}

// ---------------------------------------------------------------------------
// Against stand-in programs

class FirewallTest : public testing::Test {
 protected:
  // Every path points into the temporary folder, so nothing on the host is read or changed. The
  // deadlines are long so slow machines do not time out by accident; only the deadline test
  // shortens them.
  FirewallTest() {
    sys_.ufw_conf = dir_.path() / "etc/ufw/ufw.conf";
    sys_.ufw_defaults = dir_.path() / "etc/default/ufw";
    sys_.config_base = dir_.path() / "config";
    sys_.command_deadline = 30s;
    sys_.elevated_deadline = 30s;
    // The lambda captures this and reads interfaces_ each time it is called, so a test can replace
    // interfaces_ after construction.
    sys_.interfaces = [this] { return interfaces_; };
    // Without this answer a test could find the host's real firewall-cmd; with it, detection falls
    // back to the ufw files.
    firewalld_not_running();
  }

  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // The reply is exit status 0 with "running", which is exactly what detection needs to choose
  // firewalld.
  void firewalld_running() { stand_ins_.answer("firewall-cmd", "--state", {0, "running\n"}); }
  void firewalld_not_running() {
    stand_ins_.answer("firewall-cmd", "--state", {252, "not running\n"});
  }
  void ufw_enabled() { write(sys_.ufw_conf, "# ufw\nENABLED=yes\nLOGLEVEL=low\n"); }
  void list_all(const std::string& ports_line) {
    stand_ins_.answer("firewall-cmd", "--list-all",
                      {0, "public (active)\n  target: default\n  " + ports_line + "\n"});
  }
  // config_base is optional and is dereferenced here, so this helper only works while it is set.
  fs::path marker(std::uint16_t port) const {
    return *sys_.config_base / "quillBOARD" / ("ufw-allow-" + std::to_string(port));
  }
  void make_marker(std::uint16_t port) { write(marker(port), ""); }

  test::TempDir dir_;
  test::ScopedEnv env_;
  // stand_ins_ is built from dir_ and env_, so it must stay declared after them.
  test::StandIns stand_ins_{dir_.path() / "bin", env_};
  FirewallSystem sys_;
  std::vector<InterfaceAddress> interfaces_{{"eth0", {192, 168, 1, 20}}};
};

// firewalld is chosen only when "--state" exits 0 and its trimmed output is exactly "running", and
// it wins over an enabled ufw. Otherwise ufw counts when ufw.conf has ENABLED set to yes: the key
// is case-sensitive, but the value is matched in any case and with or without quotes.
TEST_F(FirewallTest, DetectsTheRunningFirewall) {
  struct Case {
    std::string name;
    std::optional<StandInReply> state;  // none: firewall-cmd is not installed
    std::optional<std::string> ufw_conf;
    FirewallKind kind;
  };
  const Case cases[] = {
      {"firewalld running", StandInReply{0, "running\n"}, "ENABLED=yes\n", FirewallKind::Firewalld},
      {"running with spaces", StandInReply{0, "  running \n"}, std::nullopt,
       FirewallKind::Firewalld},
      {"running but failed", StandInReply{1, "running\n"}, std::nullopt, FirewallKind::None},
      {"other answer", StandInReply{0, "running fine\n"}, std::nullopt, FirewallKind::None},
      {"not running, ufw on", StandInReply{252, "not running\n"}, "ENABLED=yes\n",
       FirewallKind::Ufw},
      {"missing, ufw on", std::nullopt, "ENABLED=yes\n", FirewallKind::Ufw},
      {"ufw YES in quotes", std::nullopt, "ENABLED=\"YES\"\n", FirewallKind::Ufw},
      {"ufw off", std::nullopt, "ENABLED=no\n", FirewallKind::None},
      {"ufw.conf missing", std::nullopt, std::nullopt, FirewallKind::None},
      {"ufw key case matters", std::nullopt, "enabled=yes\n", FirewallKind::None},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::ScopedEnv env;
    test::StandIns stand_ins(dir.path() / "bin", env);
    FirewallSystem sys = sys_;
    sys.ufw_conf = dir.path() / "ufw.conf";
    if (c.state) {
      stand_ins.answer("firewall-cmd", "--state", *c.state);
    } else {
      stand_ins.remove("firewall-cmd");
    }
    if (c.ufw_conf) write(sys.ufw_conf, *c.ufw_conf);
    EXPECT_EQ(detect_firewall(sys), c.kind) << c.name;
  }
}

// Each check runs "--list-all" again, so two checks make two calls. 5353 fails because only its
// udp entry is listed.
TEST_F(FirewallTest, FirewalldPortCheckReadsTheDefaultZone) {
  list_all("ports: 28000-29000/tcp 5353/udp");
  EXPECT_EQ(firewall_port_open(FirewallKind::Firewalld, 28899, sys_), PortOpen::Open);
  EXPECT_EQ(firewall_port_open(FirewallKind::Firewalld, 5353, sys_), PortOpen::NotOpen);
  EXPECT_EQ(stand_ins_.calls(),
            (Calls{{"firewall-cmd", "--list-all"}, {"firewall-cmd", "--list-all"}}));

  // On failure the error is the stderr text trimmed of surrounding whitespace and blank lines.
  stand_ins_.answer("firewall-cmd", "--list-all", {2, "", "  FirewallD is not running\n\n"});
  EXPECT_EQ(firewall_port_open(FirewallKind::Firewalld, 28899, sys_),
            std::unexpected(std::string("FirewallD is not running")));

  // With firewall-cmd gone, the error is the start failure, prefixed by the program name.
  stand_ins_.remove("firewall-cmd");
  EXPECT_EQ(firewall_port_open(FirewallKind::Firewalld, 28899, sys_),
            std::unexpected(std::string("cannot run firewall-cmd: No such file or directory")));
  EXPECT_EQ(firewall_port_open(FirewallKind::None, 28899, sys_), PortOpen::NotApplicable);
}

// ufw is judged from files alone. A DEFAULT_INPUT_POLICY of accept, in any case and quoted or not,
// opens every port. Otherwise only the per-port marker file left by a successful open counts.
TEST_F(FirewallTest, UfwPortCheckReadsThePolicyThenTheMarker) {
  struct Case {
    std::string name;
    std::optional<std::string> defaults;
    bool marker;
    PortOpen open;
  };
  const Case cases[] = {
      {"policy ACCEPT", "DEFAULT_INPUT_POLICY=ACCEPT\n", false, PortOpen::Open},
      {"policy \"accept\" quoted", "DEFAULT_INPUT_POLICY=\"accept\"\n", false, PortOpen::Open},
      {"policy DROP without marker", "DEFAULT_INPUT_POLICY=\"DROP\"\n", false, PortOpen::NotOpen},
      {"policy DROP with marker", "DEFAULT_INPUT_POLICY=\"DROP\"\n", true, PortOpen::Open},
      {"no defaults file, marker", std::nullopt, true, PortOpen::Open},
      {"no defaults file, no marker", std::nullopt, false, PortOpen::NotOpen},
  };
  for (const auto& c : cases) {
    // Both files are removed first so that each case starts from the state it declares.
    fs::remove(sys_.ufw_defaults);
    fs::remove(marker(28899));
    if (c.defaults) write(sys_.ufw_defaults, *c.defaults);
    if (c.marker) make_marker(28899);
    EXPECT_EQ(firewall_port_open(FirewallKind::Ufw, 28899, sys_), c.open) << c.name;
    // A marker is per port.
    if (c.marker && c.open == PortOpen::Open && !c.defaults.has_value()) {
      EXPECT_EQ(firewall_port_open(FirewallKind::Ufw, 28898, sys_), PortOpen::NotOpen) << c.name;
    }
  }
  // Without a config folder there is no marker to find.
  FirewallSystem no_base = sys_;
  // With no config folder there is no marker path, and the check reports NotOpen rather than an
  // error.
  no_base.config_base.reset();
  EXPECT_EQ(ufw_marker_path(28899, no_base), std::nullopt);
  EXPECT_EQ(firewall_port_open(FirewallKind::Ufw, 28899, no_base), PortOpen::NotOpen);
  // ufw is checked without running anything.
  EXPECT_TRUE(stand_ins_.calls().empty());
}

// The overload without a FirewallSystem builds its folder from XDG_CONFIG_HOME.
TEST_F(FirewallTest, MarkerPathLiesInTheConfigFolder) {
  EXPECT_EQ(ufw_marker_path(28899, sys_), dir_.path() / "config/quillBOARD/ufw-allow-28899");
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/tmp/qb-xdg");
  EXPECT_EQ(ufw_marker_path(7), fs::path("/tmp/qb-xdg/quillBOARD/ufw-allow-7"));
}

// The rule state maps Open to Present and NotOpen to Absent. Both "no firewall" and a failed check
// give Unknown.
TEST_F(FirewallTest, RuleStateFollowsThePortCheck) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    FirewallRuleState state;
  };
  const Case cases[] = {
      {"no firewall", [] {}, FirewallRuleState::Unknown},
      {"firewalld open",
       [&] {
         firewalld_running();
         list_all("ports: 28899/tcp");
       },
       FirewallRuleState::Present},
      {"firewalld closed",
       [&] {
         firewalld_running();
         list_all("ports: ");
       },
       FirewallRuleState::Absent},
      {"firewalld check failed",
       [&] {
         firewalld_running();
         stand_ins_.answer("firewall-cmd", "--list-all", {1, "", "denied"});
       },
       FirewallRuleState::Unknown},
      {"ufw with marker",
       [&] {
         ufw_enabled();
         make_marker(28899);
       },
       FirewallRuleState::Present},
      {"ufw without marker", [&] { ufw_enabled(); }, FirewallRuleState::Absent},
  };
  for (const auto& c : cases) {
    // A fresh folder per case drops the ufw.conf and markers of earlier cases, and
    // firewalld_not_running undoes a "running" answer left by an earlier setup.
    test::TempDir fresh;
    sys_.ufw_conf = fresh.path() / "ufw.conf";
    sys_.config_base = fresh.path() / "config";
    firewalld_not_running();
    c.setup();
    EXPECT_EQ(firewall_rule_state(28899, sys_), c.state) << c.name;
  }
}

// Opening and closing each run "--state" first to pick the firewall. The permanent change runs
// before the runtime one, and firewalld leaves no marker behind.
TEST_F(FirewallTest, FirewalldOpenAndCloseRunPermanentThenRuntime) {
  firewalld_running();
  for (const char* args : {"--permanent --add-port=28899/tcp", "--add-port=28899/tcp",
                           "--permanent --remove-port=28899/tcp", "--remove-port=28899/tcp"}) {
    stand_ins_.answer("firewall-cmd", args, {0, "success\n"});
  }
  EXPECT_EQ(open_firewall_port(28899, sys_), "firewalld: opened 28899/tcp in the default zone");
  EXPECT_EQ(stand_ins_.calls(), (Calls{{"firewall-cmd", "--state"},
                                       {"firewall-cmd", "--permanent", "--add-port=28899/tcp"},
                                       {"firewall-cmd", "--add-port=28899/tcp"}}));
  stand_ins_.clear_calls();
  EXPECT_EQ(close_firewall_port(28899, sys_), "firewalld: closed 28899/tcp");
  EXPECT_EQ(stand_ins_.calls(), (Calls{{"firewall-cmd", "--state"},
                                       {"firewall-cmd", "--permanent", "--remove-port=28899/tcp"},
                                       {"firewall-cmd", "--remove-port=28899/tcp"}}));
  EXPECT_FALSE(fs::exists(dir_.path() / "config"));  // firewalld keeps no marker
}

// If the permanent command fails, the runtime command is never run. The error quotes the command
// in backquotes, gives the exit status, and keeps the trimmed stderr with its inner line breaks.
TEST_F(FirewallTest, FirewalldFailureStopsBeforeTheRuntimeCommand) {
  firewalld_running();
  stand_ins_.answer("firewall-cmd", "--permanent --add-port=28899/tcp",
                    {1, "", "\n  Authorization failed.\n    Make sure polkit agent is running.\n"});
  stand_ins_.answer("firewall-cmd", "--permanent --remove-port=5000/tcp", {0, "success\n"});
  stand_ins_.answer("firewall-cmd", "--remove-port=5000/tcp", {13, "", "\xff bad\n"});
  EXPECT_EQ(open_firewall_port(28899, sys_),
            std::unexpected(std::string(
                "`firewall-cmd --permanent --add-port=28899/tcp` failed (exit status: 1): "
                "Authorization failed.\n    Make sure polkit agent is running.")));
  EXPECT_EQ(stand_ins_.calls(), (Calls{{"firewall-cmd", "--state"},
                                       {"firewall-cmd", "--permanent", "--add-port=28899/tcp"}}));
  // This time the permanent removal succeeds and the runtime one fails. The invalid byte 0xff in
  // stderr comes back as U+FFFD.
  EXPECT_EQ(close_firewall_port(5000, sys_),
            std::unexpected(std::string(
                "`firewall-cmd --remove-port=5000/tcp` failed (exit status: 13): \uFFFD bad")));
}

// ufw changes go through pkexec. After a successful allow an empty marker file is written, and the
// rule state then reads it back as Present.
TEST_F(FirewallTest, UfwOpenAndCloseGoThroughPkexecAndKeepTheMarker) {
  ufw_enabled();
  stand_ins_.answer("pkexec", "ufw allow 28899/tcp comment quillBOARD", {0, "Rule added\n"});
  stand_ins_.answer("pkexec", "ufw delete allow 28899/tcp", {0, "Rule deleted\n"});

  EXPECT_EQ(open_firewall_port(28899, sys_), "ufw: allowed 28899/tcp");
  EXPECT_TRUE(fs::is_regular_file(marker(28899)));
  EXPECT_EQ(fs::file_size(marker(28899)), 0u);
  EXPECT_EQ(firewall_rule_state(28899, sys_), FirewallRuleState::Present);
  stand_ins_.clear_calls();

  EXPECT_EQ(close_firewall_port(28899, sys_), "ufw: removed the rule for 28899/tcp");
  EXPECT_FALSE(fs::exists(marker(28899)));
  // Only one program call besides "--state" is made, because ufw is detected from its config file.
  EXPECT_EQ(stand_ins_.calls(), (Calls{{"firewall-cmd", "--state"},
                                       {"pkexec", "ufw", "delete", "allow", "28899/tcp"}}));
  // Removing again: the marker is already gone, which is no failure.
  EXPECT_EQ(close_firewall_port(28899, sys_), "ufw: removed the rule for 28899/tcp");
}

// If pkexec fails (126 here, as when the prompt is refused), no marker is written.
TEST_F(FirewallTest, UfwFailuresAreReported) {
  ufw_enabled();
  // The user cancelled the prompt: no marker.
  stand_ins_.answer("pkexec", "ufw allow 28899/tcp comment quillBOARD",
                    {126, "", "Error executing command as another user: Not authorized\n"});
  EXPECT_EQ(open_firewall_port(28899, sys_),
            std::unexpected(std::string(
                "`pkexec ufw allow 28899/tcp comment quillBOARD` failed (exit status: 126): "
                "Error executing command as another user: Not authorized")));
  EXPECT_FALSE(fs::exists(marker(28899)));

  // The rule went in but the marker folder is a file.
  stand_ins_.answer("pkexec", "ufw allow 28899/tcp comment quillBOARD", {0, "Rule added\n"});
  // A file where the marker folder should be makes recording fail after the rule was added. The
  // error says the port was opened, so the caller knows the firewall changed.
  write(dir_.path() / "config/quillBOARD", "not a folder");
  EXPECT_EQ(
      open_firewall_port(28899, sys_),
      std::unexpected(std::string("opened 28899/tcp, but cannot record it: Not a directory")));

  stand_ins_.answer("pkexec", "ufw delete allow 28899/tcp", {1, "", "ERROR: Could not delete\n"});
  EXPECT_EQ(close_firewall_port(28899, sys_),
            std::unexpected(std::string(
                "`pkexec ufw delete allow 28899/tcp` failed (exit status: 1): ERROR: Could not "
                "delete")));
}

// With no firewall, open and close change nothing and report so, the rule state is Unknown, and
// preflight is ready. The only program ever started is the "--state" probe.
TEST_F(FirewallTest, WithoutAFirewallNothingIsChanged) {
  EXPECT_EQ(open_firewall_port(28899, sys_), "no firewall is running; nothing to open");
  EXPECT_EQ(close_firewall_port(28899, sys_), "no firewall is running; nothing to remove");
  EXPECT_EQ(firewall_rule_state(28899, sys_), FirewallRuleState::Unknown);
  EXPECT_EQ(lan_preflight(28899, sys_),
            LanPreflight::ready({192, 168, 1, 20}, 28899, "no firewall running"));
  for (const auto& call : stand_ins_.calls()) {
    EXPECT_EQ(call, (std::vector<std::string>{"firewall-cmd", "--state"}));
  }
}

// run_elevated reads a port and an action from its arguments. A port out of range or missing, or
// no action flag, gives an error and logs nothing. "+5000" is accepted, and when both flags appear
// the open is performed. A result of 0 or 1 is the exit code, and each outcome is logged with
// control characters escaped.
TEST_F(FirewallTest, RunElevatedReadsItsArgumentsAndLogsTheOutcome) {
  firewalld_running();
  stand_ins_.answer("firewall-cmd", "--permanent --add-port=5000/tcp", {0, "success"});
  stand_ins_.answer("firewall-cmd", "--add-port=5000/tcp", {0, "success"});
  stand_ins_.answer("firewall-cmd", "--permanent --remove-port=5000/tcp",
                    {1, "", "NOT_ENABLED: 5000:tcp\x1b[31m\n"});
  struct Case {
    std::vector<std::string> args;
    std::expected<int, std::string> result;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {{"--firewall-apply", "--port", "70000"},
       std::unexpected(std::string("no --port in `--firewall-apply --port 70000`")),
       {}},
      {{"--firewall-apply", "--port"},
       std::unexpected(std::string("no --port in `--firewall-apply --port`")),
       {}},
      {{"--firewall-apply"}, std::unexpected(std::string("no --port in `--firewall-apply`")), {}},
      {{"--port", "5000"},
       std::unexpected(std::string("nothing to elevate for `--port 5000` on Linux")),
       {}},
      {{"--firewall-remove", "--firewall-apply", "--port", "+5000"},
       0,
       {"firewalld: opened 5000/tcp in the default zone"}},
      {{"--firewall-remove", "--port", "5000"},
       1,
       {"firewall change: `firewall-cmd --permanent --remove-port=5000/tcp` failed (exit status: "
        "1): NOT_ENABLED: 5000:tcp\\x1b[31m"}},  // escaped on its way to the log
  };
  for (const auto& c : cases) {
    // Captures the log lines written during one call and keeps them off the console.
    test::LogCapture log{test::LogCapture::QuietConsole{}};
    EXPECT_EQ(run_elevated(c.args, sys_), c.result) << c.args.size();
    EXPECT_EQ(log.lines(), c.log);
  }
}

// Preflight first needs a private address; without one the verdict is no_lan_ip whatever the
// firewall is. It then uses the first selected address, so a real adapter wins over docker0, and
// adds the firewall's finding to the verdict.
TEST_F(FirewallTest, PreflightVerdicts) {
  struct Case {
    std::string name;
    std::vector<InterfaceAddress> interfaces;
    std::function<void()> setup;
    LanPreflight verdict;
  };
  const Ipv4 ip{192, 168, 1, 20};
  const Case cases[] = {
      {"no private address, firewall irrelevant",
       {{"lo", {127, 0, 0, 1}}, {"eth0", {203, 0, 113, 5}}},
       [&] { firewalld_running(); },
       LanPreflight::no_lan_ip()},
      {"no firewall", {{"eth0", ip}}, [] {}, LanPreflight::ready(ip, 28899, "no firewall running")},
      {"first address is the real adapter",
       {{"docker0", {10, 0, 0, 1}}, {"eth0", ip}},
       [] {},
       LanPreflight::ready(ip, 28899, "no firewall running")},
      {"firewalld open",
       {{"eth0", ip}},
       [&] {
         firewalld_running();
         list_all("ports: 28899/tcp");
       },
       LanPreflight::ready(ip, 28899, "firewalld, port 28899 open")},
      {"firewalld closed",
       {{"eth0", ip}},
       [&] {
         firewalld_running();
         list_all("ports: 22/tcp");
       },
       LanPreflight::needs_grant(ip, 28899,
                                 "firewalld does not allow incoming connections on port 28899")},
      {"firewalld unreadable",
       {{"eth0", ip}},
       [&] {
         firewalld_running();
         stand_ins_.answer("firewall-cmd", "--list-all", {1, "", " Authorization failed. "});
       },
       LanPreflight::needs_grant(ip, 28899, "could not read firewalld (Authorization failed.)")},
      {"ufw with marker",
       {{"eth0", ip}},
       [&] {
         ufw_enabled();
         make_marker(28899);
       },
       LanPreflight::ready(ip, 28899, "ufw, port 28899 open")},
      {"ufw without marker",
       {{"eth0", ip}},
       [&] { ufw_enabled(); },
       LanPreflight::needs_grant(ip, 28899, "ufw has no rule from quillBOARD for port 28899")},
  };
  for (const auto& c : cases) {
    test::TempDir fresh;
    sys_.ufw_conf = fresh.path() / "ufw.conf";
    sys_.config_base = fresh.path() / "config";
    firewalld_not_running();
    // A default "--list-all" answer with exit status 97 makes any case that reads firewalld
    // without setting it up fail visibly.
    stand_ins_.answer("firewall-cmd", "--list-all", {97, "", "unexpected call"});
    // Read through the fixture's interfaces lambda when lan_preflight runs.
    interfaces_ = c.interfaces;
    c.setup();
    LanPreflight verdict = lan_preflight(28899, sys_);
    EXPECT_EQ(verdict, c.verdict) << c.name << ": " << verdict.summary();
  }
}

// ---------------------------------------------------------------------------
// Programs that misbehave

bool process_gone(pid_t pid) {
  // Signal 0 only checks that the process exists; ESRCH means it no longer does.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST_F(FirewallTest, AProgramThatNeverEndsIsKilledAtItsDeadline) {
  sys_.command_deadline = 300ms;
  sys_.elevated_deadline = 400ms;
  stand_ins_.answer("firewall-cmd", "--state", StandInReply::hanging());
  ufw_enabled();
  // A hanging firewall-cmd --state counts as firewalld not running.
  EXPECT_EQ(detect_firewall(sys_), FirewallKind::Ufw);
  auto pid = stand_ins_.hung_pid("firewall-cmd");
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(process_gone(*pid));

  stand_ins_.answer("firewall-cmd", "--list-all", StandInReply::hanging());
  EXPECT_EQ(firewall_port_open(FirewallKind::Firewalld, 28899, sys_),
            std::unexpected(std::string(
                "`firewall-cmd --list-all` did not finish within 300 ms and was stopped")));

  stand_ins_.answer("pkexec", "ufw allow 28899/tcp comment quillBOARD", StandInReply::hanging());
  EXPECT_EQ(open_firewall_port(28899, sys_),
            std::unexpected(std::string("`pkexec ufw allow 28899/tcp comment quillBOARD` did not "
                                        "finish within 400 ms and was stopped")));
  pid = stand_ins_.hung_pid("pkexec");
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(process_gone(*pid));
  // A timed-out allow writes no marker.
  EXPECT_FALSE(fs::exists(marker(28899)));
}

TEST_F(FirewallTest, FloodedOutputIsCappedAndStillRead) {
  firewalld_running();
  // 24 MiB after the ports line: read to the end (the program is not blocked)
  // but only the first part is kept.
  stand_ins_.answer("firewall-cmd", "--list-all",
                    StandInReply::flooding(0, "public\n  ports: 28899/tcp\n", 24u << 20, "", 0));
  // The ports line comes before the flood, so it is still inside the kept part and the port reads
  // as open.
  EXPECT_EQ(firewall_port_open(FirewallKind::Firewalld, 28899, sys_), PortOpen::Open);

  stand_ins_.answer("firewall-cmd", "--permanent --add-port=28899/tcp",
                    StandInReply::flooding(3, "", 0, "too much: ", 24u << 20));
  auto opened = open_firewall_port(28899, sys_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().starts_with(
      "`firewall-cmd --permanent --add-port=28899/tcp` failed (exit status: 3): too much: "))
      << opened.error().substr(0, 200);
  // The error built from the flooded stderr stays under 8 KiB although 24 MiB were written.
  EXPECT_LT(opened.error().size(), 8u * 1024);
}

}  // namespace
}  // namespace qb
