// The LAN manager's passes against scripted dependencies: each case is a
// series of passes (settings, timer or status wake, the world's answers) and
// what each pass did, in order.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lan_server/lan_pass.hpp"
#include "support/log_capture.hpp"

namespace qb {
namespace {

constexpr std::uint16_t kPort = 28899;
const Ipv4 kA{10, 0, 0, 2};
const Ipv4 kB{192, 168, 1, 20};

LanPreflight ready() {
  return LanPreflight::ready(kA, kPort, "no firewall running");
}
LanPreflight grant() {
  return LanPreflight::needs_grant(kA, kPort, "ufw has no rule from quillBOARD for port 28899");
}

// What the scripted world answers; a step may change it before its pass.
struct World {
  std::deque<std::optional<LanPreflight>> verdicts;  // one per check; empty: Ready
  std::expected<void, std::string> elevate_result;
  std::vector<Ipv4> addresses{kA};
  std::set<std::string> unbindable;       // "ip:port" texts
  std::set<std::string> bound_this_pass;  // a second bind of one address fails, as it does
};

class Recorder {
 public:
  std::vector<std::string> events;
};

class FakeSet final : public LanListenerSet {
 public:
  explicit FakeSet(Recorder& r) : r_(r) {}
  ~FakeSet() override { r_.events.push_back("released"); }

 private:
  Recorder& r_;
};

LanManagerDeps fake_deps(World& w, Recorder& r, LanFlags& flags) {
  LanManagerDeps d;
  d.flags = [&flags] { return flags; };
  d.preflight = [&w, &r](std::uint16_t port) -> std::optional<LanPreflight> {
    EXPECT_EQ(port, kPort);
    std::optional<LanPreflight> v = ready();
    if (!w.verdicts.empty()) {
      v = w.verdicts.front();
      w.verdicts.pop_front();
    }
    r.events.push_back(v ? (v->kind == LanPreflight::Kind::Ready ? "check ready" : "check grant")
                         : "check failed");
    return v;
  };
  d.elevate = [&w, &r](const std::vector<std::string>& args) {
    r.events.push_back(fmt::format("elevate {}", fmt::join(args, " ")));
    return w.elevate_result;
  };
  d.listen_addresses = [&w](std::uint16_t port) {
    std::vector<LanEndpoint> out;
    for (const Ipv4& ip : w.addresses) out.push_back({ip, port});
    return out;
  };
  d.bind = [&w](const LanEndpoint& ep) -> std::expected<UniqueFd, std::string> {
    if (w.unbindable.contains(ep.text()) || !w.bound_this_pass.insert(ep.text()).second) {
      return std::unexpected(std::string("in use"));
    }
    return UniqueFd();
  };
  d.start = [&r](std::vector<std::pair<LanEndpoint, UniqueFd>> sockets) {
    std::vector<std::string> names;
    for (const auto& s : sockets) names.push_back(s.first.text());
    r.events.push_back(fmt::format("start {}", fmt::join(names, ",")));
    return std::make_unique<FakeSet>(r);
  };
  d.set_listening = [&r](bool on) { r.events.push_back(on ? "listening" : "not listening"); };
  d.set_preflight = [&r](LanPreflight v) {
    r.events.push_back(v.kind == LanPreflight::Kind::Ready     ? "store ready"
                       : v.kind == LanPreflight::Kind::NoLanIp ? "store no-ip"
                                                               : "store grant");
  };
  d.push_phone_settings = [&r] { r.events.push_back("push settings"); };
  return d;
}

struct Step {
  Step(LanFlags f, bool t, std::function<void(World&)> c = {}, std::vector<std::string> e = {},
       std::vector<std::string> l = {}, bool q = false, std::vector<std::string> a = {})
      : flags(f),
        timer(t),
        change(std::move(c)),
        events(std::move(e)),
        log(std::move(l)),
        quiet(q),
        absent(std::move(a)) {}
  LanFlags flags;
  bool timer;                          // a timer tick (else a status message) woke the pass
  std::function<void(World&)> change;  // before the pass
  std::vector<std::string> events;     // what the pass did
  std::vector<std::string> log;        // lines the pass logged (each must appear)
  bool quiet;                          // the pass logged nothing at all
  std::vector<std::string> absent;     // no line the pass logged holds one of these
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

constexpr LanFlags kOff{false, false, false};
constexpr LanFlags kOn{true, false, false};
constexpr LanFlags kOnRule{true, true, false};
constexpr LanFlags kOffRule{false, true, false};
constexpr LanFlags kOnSwitch{true, false, true};
const std::string kStartA = "start 10.0.0.2:28899";
const std::string kStartB = "start 192.168.1.20:28899";
// The line of an address that left, and what a pass that only adds one
// must not say.
std::string gone(std::string_view ip) {
  return fmt::format(
      "lan: {} is no longer a LAN address of this computer; closing its phone listener", ip);
}
const std::string kRebinding = "rebinding";
const std::string kApply = "elevate --firewall-apply --port 28899";
const std::string kRemove = "elevate --firewall-remove --port 28899";

std::vector<Case> cases() {
  return {
      {"first pass binds when ready and a status wake without a change does nothing",
       {{kOn,
         true,
         {},
         {"check ready", "store ready", kStartA, "listening"},
         {"phone listener on http://10.0.0.2:28899/phone"}},
        {kOn, false, {}, {}},
        {kOn, true, {}, {}}}},
      {"first pass never asks for the rule, even with the rule on",
       {{kOnRule,
         true,
         [](World& w) { w.verdicts = {grant()}; },
         {"check grant", "store grant"},
         {"lan: not binding — LAN needs permission for 10.0.0.2:28899 — ufw has no rule from "
          "quillBOARD for port 28899"}}}},
      {"switching LAN mode on with the rule on asks, then binds on the second check",
       {{kOff, true, {}, {}},
        {kOnRule,
         false,
         [](World& w) {
           w.verdicts = {grant(), ready()};
         },
         {"check grant", kApply, "check ready", "store ready", kStartA, "listening"},
         {"lan: the firewall rule was applied"}}}},
      {"a declined firewall request keeps the first verdict and does not bind",
       {{kOff, true, {}, {}},
        {kOnRule,
         false,
         [](World& w) {
           w.verdicts = {grant()};
           w.elevate_result = std::unexpected(std::string("pkexec was dismissed"));
         },
         {"check grant", kApply, "store grant"},
         {"lan: no firewall rule — pkexec was dismissed"}},
        // A timer pass checks again but never asks.
        {kOnRule, true, [](World& w) { w.verdicts = {grant()}; }, {"check grant", "store grant"}}}},
      {"a readiness check that fails stores nothing and binds nothing",
       {{kOn, true, [](World& w) { w.verdicts = {std::nullopt}; }, {"check failed"}}}},
      {"switching the rule off while LAN mode is off still removes it",
       {{kOffRule, true, {}, {}},
        {kOff, false, {}, {kRemove}, {"lan: removed this app's inbound firewall rules"}}}},
      {"switching the rule off while listening closes and rebinds in the same pass",
       {{kOnRule, true, {}, {"check ready", "store ready", kStartA, "listening"}},
        {kOn,
         false,
         {},
         {kRemove, "not listening", "released", "check ready", "store ready", kStartA, "listening"},
         {"lan: the phone listener is closed with it"}}}},
      {"a failed removal keeps the listener and is not retried",
       {{kOnRule, true, {}, {"check ready", "store ready", kStartA, "listening"}},
        {kOn,
         false,
         [](World& w) {
           w.elevate_result = std::unexpected(std::string("`x` exited with code 1"));
         },
         {kRemove},
         {"lan: could not remove the firewall rule — `x` exited with code 1"}},
        {kOn, false, {}, {}}}},
      {"LAN mode off closes the listener; no check while off",
       {{kOn, true, {}, {"check ready", "store ready", kStartA, "listening"}},
        {kOff,
         false,
         {},
         {"not listening", "released"},
         {"LAN mode turned off; the phone listener is closed"}},
        {kOff, true, {}, {}}}},
      {"a new address adds its own listener on the timer; the others stay with their phones",
       {{kOn, true, {}, {"check ready", "store ready", kStartA, "listening"}},
        {kOn,
         false,
         [](World& w) {
           w.addresses = {kA, kB};
         },
         {}},
        // A pass that only adds a listener says so, and nothing of rebinding.
        {kOn,
         true,
         {},
         {kStartB},
         {"phone listener on http://192.168.1.20:28899/phone"},
         false,
         {kRebinding, "no longer"}},
        // Losing every address keeps what runs.
        {kOn, true, [](World& w) { w.addresses = {}; }, {}},
        {kOn,
         true,
         [](World& w) {
           w.addresses = {kA, kB};
         },
         {},
         {},
         true},
        // A removed address closes its own listener only.
        {kOn, true, [](World& w) { w.addresses = {kB}; }, {"released"}, {gone("10.0.0.2")}},
        {kOn,
         true,
         [](World& w) { w.addresses = {kA}; },
         {"released", kStartA},
         {gone("192.168.1.20"), "phone listener on http://10.0.0.2:28899/phone"}}}},
      {"an address whose port is taken is retried on every tick, logged once, and listens once "
       "free",
       {{kOn,
         true,
         [](World& w) {
           w.addresses = {kA, kB};
           w.unbindable = {"192.168.1.20:28899"};
         },
         {"check ready", "store ready", kStartA, "listening"},
         {"lan: not listening on 192.168.1.20:28899: in use"}},
        {kOn, true, {}, {}, {}, true},
        {kOn, false, [](World& w) { w.unbindable = {}; }, {}},
        {kOn, true, {}, {kStartB}, {"phone listener on http://192.168.1.20:28899/phone"}}}},
      {"with the automatic switch a listener added on the timer posts the phone settings",
       {{kOnSwitch,
         true,
         {},
         {"check ready", "store ready", kStartA, "listening", "push settings"}},
        {kOnSwitch,
         true,
         [](World& w) {
           w.addresses = {kA, kB};
         },
         {kStartB, "push settings"}},
        {kOnSwitch, true, [](World& w) { w.addresses = {kA}; }, {"released"}}}},
      {"when every bound address is gone the same pass binds the new ones afresh",
       {{kOn, true, {}, {"check ready", "store ready", kStartA, "listening"}},
        {kOn,
         true,
         [](World& w) {
           w.addresses = {kB};
           w.unbindable = {"192.168.1.20:28899"};
         },
         {"released", "not listening", "check ready", "store ready"},
         {gone("10.0.0.2"), "lan: cannot bind the phone listener on 192.168.1.20:28899: in use"}}}},
      {"a duplicate address binds once and stays",
       {{kOn,
         true,
         [](World& w) {
           w.addresses = {kA, kA};
           w.unbindable = {};
         },
         {"check ready", "store ready", kStartA, "listening"},
         {"lan: not listening on 10.0.0.2:28899: in use"}},
        {kOn, true, {}, {}}}},
      {"nothing bound logs every failure and retries on the next tick only",
       {{kOn,
         true,
         [](World& w) { w.unbindable = {"10.0.0.2:28899"}; },
         {"check ready", "store ready"},
         {"lan: cannot bind the phone listener on 10.0.0.2:28899: in use"}},
        {kOn, false, {}, {}},
        {kOn,
         true,
         [](World& w) { w.unbindable = {}; },
         {"check ready", "store ready", kStartA, "listening"}}}},
      {"no address at all",
       {{kOn,
         true,
         [](World& w) { w.addresses = {}; },
         {"check ready", "store ready"},
         {"lan: cannot bind the phone listener: no LAN address to bind"}}}},
      {"automatic switch posts the phone settings for each new listener only",
       {{kOnSwitch,
         true,
         {},
         {"check ready", "store ready", kStartA, "listening", "push settings"}},
        {{false, false, true}, false, {}, {"not listening", "released"}},
        {kOnSwitch,
         false,
         {},
         {"check ready", "store ready", kStartA, "listening", "push settings"}}}},
  };
}

TEST(LanManagerPass, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    World world;
    Recorder rec;
    LanFlags flags;
    {
      LanManager manager(fake_deps(world, rec, flags), kPort);
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE(fmt::format("pass {}", i + 1));
        const Step& s = c.steps[i];
        if (s.change) s.change(world);
        flags = s.flags;
        rec.events.clear();
        world.bound_this_pass.clear();
        const std::size_t lines_before = log.lines().size();
        manager.pass(s.timer);
        EXPECT_EQ(rec.events, s.events);
        for (const std::string& line : s.log) EXPECT_TRUE(log.has(line)) << line;
        for (std::size_t l = lines_before; l < log.lines().size(); ++l) {
          for (const std::string& text : s.absent) {
            EXPECT_EQ(log.lines()[l].find(text), std::string::npos) << log.lines()[l];
          }
        }
        if (s.quiet) {
          EXPECT_EQ(log.lines().size(), lines_before)
              << fmt::format("{}", fmt::join(log.lines(), "\n"));
        }
      }
      rec.events.clear();
    }
    // The manager's end releases whatever still runs.
    // (one set per bound address).
    if (!rec.events.empty()) {
      ASSERT_GE(rec.events.size(), 2u);
      EXPECT_EQ(rec.events.front(), "not listening");
      for (std::size_t i = 1; i < rec.events.size(); ++i) EXPECT_EQ(rec.events[i], "released");
    }
  }
}

}  // namespace
}  // namespace qb
