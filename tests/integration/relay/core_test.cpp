// The relay's parts that need no network: query values, channel ids, the
// short-link store, file resolution, the command line's values, and the
// channel hub's bookkeeping.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "relay/address.hpp"
#include "relay/channel_hub.hpp"
#include "relay/channel_keys.hpp"
#include "relay/link_store.hpp"
#include "relay/options.hpp"
#include "relay/query.hpp"
#include "relay/static_files.hpp"
#include "relay/superseded.hpp"
#include "support/temp_env.hpp"

namespace qb::relay {
namespace {

// Each case gives the key looked up and either the decoded value, nullopt for an absent key, or
// the error; a key given twice is an error rather than either value.
TEST(RelayQuery, ValuesAreFoundDecodedAndNeverAmbiguous) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> value;  // nullopt: absent
    std::optional<QueryError> error;
  };
  const std::vector<Case> cases = {
      {"id=a&token=b", "token", "b", {}},
      {"id=a%2Fb&x", "id", "a/b", {}},
      {"x&id=", "id", "", {}},
      {"id=a+b", "id", "a+b", {}},  // "+" is not a space here
      {"%69d=z", "id", "z", {}},    // keys match after decoding
      {"idx=1", "id", std::nullopt, {}},
      {"id=1&id=2", "id", std::nullopt, QueryError::Duplicate},
      {"id=%4", "id", std::nullopt, QueryError::BadEncoding},
      {"id=%G0", "id", std::nullopt, QueryError::BadEncoding},
  };
  for (const Case& c : cases) {
    const auto got = query_value(c.query, c.key);
    if (c.error) {
      EXPECT_EQ(got, std::unexpected(*c.error)) << c.query;
    } else {
      ASSERT_TRUE(got) << c.query;
      EXPECT_EQ(*got, c.value) << c.query;
    }
  }
  // The registration reads its token as written.
  const auto raw = raw_query_value("token=a%41", "token");
  // raw_query_value gives an expected holding an optional, so both layers must be set before the
  // value is read.
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, "a%41");
}

TEST(RelayChannelKeys, IdsFollowTheTokenAndTheSecret) {
  ChannelSecret one{};
  ChannelSecret two{};
  // The two secrets differ in one byte only.
  two[0] = 1;
  const ChannelKeys a(one);
  const ChannelKeys b(two);
  const std::string id = a.channel_for("token-1");
  EXPECT_EQ(id.size(), kChannelIdChars);
  EXPECT_EQ(a.channel_for("token-1"), id);
  EXPECT_NE(a.channel_for("token-2"), id);
  EXPECT_NE(b.channel_for("token-1"), id);

  EXPECT_TRUE(a.matches(id, "token-1"));
  EXPECT_FALSE(a.matches(id, "token-2"));
  EXPECT_FALSE(b.matches(id, "token-1"));
  // An id one character short or long never matches, even with the right token.
  EXPECT_FALSE(a.matches(id.substr(0, 23), "token-1"));
  EXPECT_FALSE(a.matches(id + "0", "token-1"));
}

TEST(RelayChannelKeys, SecretFileIsMadeOnceAndKeepsIdsAcrossRestarts) {
  test::TempDir dir;
  const auto file = dir.path() / "secret";
  const auto first = ChannelKeys::from_file(file);
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Permission bits 0600: only the owner can read or write the secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto second = ChannelKeys::from_file(file);
  ASSERT_TRUE(second) << second.error();
  // The second call reads the file the first wrote, so a restart keeps the same ids.
  EXPECT_EQ(first->channel_for("t"), second->channel_for("t"));

  std::ofstream(dir.path() / "bad") << "not hex\n";
  EXPECT_FALSE(ChannelKeys::from_file(dir.path() / "bad"));
  // Both a file that does not hold a secret and a path whose folder is missing fail.
  EXPECT_FALSE(ChannelKeys::from_file(dir.path() / "missing-dir" / "secret"));
}

TEST(RelayChannelKeys, TokensMustBeShortPrintableText) {
  EXPECT_TRUE(acceptable_token("0123456789abcdef0123456789abcdef"));
  // Spaces and percent signs are accepted; the empty string, one byte over kMaxTokenBytes and a
  // line feed are not.
  EXPECT_TRUE(acceptable_token("a b%c"));
  EXPECT_FALSE(acceptable_token(""));
  EXPECT_FALSE(acceptable_token(std::string(kMaxTokenBytes + 1, 'a')));
  EXPECT_FALSE(acceptable_token("a\nb"));
}

class RelayLinkStore : public ::testing::Test {
 protected:
  using Clock = LinkStore::Clock;
  LinkStore make(LinkStoreLimits limits) {
    // Codes are drawn from codes_ in order; at throws if a test draws more than listed.
    return LinkStore(limits, [this] { return codes_.at(next_++); });
  }
  // The repeated first code makes the second add draw twice.
  std::vector<std::string> codes_ = {"AAAAAAAAAA", "AAAAAAAAAA", "BBBBBBBBBB",
                                     "CCCCCCCCCC", "DDDDDDDDDD", "EEEEEEEEEE"};
  std::size_t next_ = 0;
  Clock::time_point t0_ = Clock::now();
};

TEST_F(RelayLinkStore, LinksExpire) {
  LinkStore store = make({10, 3, std::chrono::seconds(60)});
  const std::string code = store.add("https://x/1", "ch", t0_).value();
  // A link lives until just before the end of its term: found at 59 seconds, gone at 60, and
  // afterwards the store counts no links.
  EXPECT_EQ(store.find(code, t0_ + std::chrono::seconds(59)), "https://x/1");
  EXPECT_EQ(store.find(code, t0_ + std::chrono::seconds(60)), std::nullopt);
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(RelayLinkStore, ACodeInUseIsNeverHandedOutTwice) {
  LinkStore store = make({10, 3, std::chrono::seconds(60)});
  const auto a = store.add("https://x/1", "ch", t0_);
  // The second add draws AAAAAAAAAA again, finds it in use and draws again, getting BBBBBBBBBB.
  const auto b = store.add("https://x/2", "ch", t0_);
  EXPECT_EQ(a, "AAAAAAAAAA");
  EXPECT_EQ(b, "BBBBBBBBBB");
  EXPECT_EQ(store.find(*a, t0_), "https://x/1");
}

// A channel's newest link replaces its own oldest; a full store refuses
// rather than push out another channel's; a channel that goes takes its
// links; a channel that is not live gets none.
TEST_F(RelayLinkStore, ChannelsKeepTheirNewestLinksAndNobodyPushesOutAnother) {
  // Distinct codes here, so each add uses exactly one.
  codes_ = {"AAAAAAAAAA", "BBBBBBBBBB", "CCCCCCCCCC", "DDDDDDDDDD", "EEEEEEEEEE", "FFFFFFFFFF"};
  // Three links in all, two per channel.
  LinkStore store = make({3, 2, std::chrono::seconds(60)});
  const std::string a1 = store.add("a1", "chan-a", t0_).value();
  const std::string a2 = store.add("a2", "chan-a", t0_).value();
  const std::string b1 = store.add("b1", "chan-b", t0_).value();
  // chan-a holds its share: its own oldest goes, nobody else's.
  const std::string a3 = store.add("a3", "chan-a", t0_).value();
  EXPECT_EQ(store.find(a1, t0_), std::nullopt);
  EXPECT_EQ(store.find(a2, t0_), "a2");
  EXPECT_EQ(store.find(b1, t0_), "b1");
  // The store is full: a newcomer is refused, every link stays.
  EXPECT_EQ(store.add("c1", "chan-c", t0_), std::nullopt);
  EXPECT_EQ(store.find(a2, t0_), "a2");
  EXPECT_EQ(store.find(a3, t0_), "a3");
  EXPECT_EQ(store.find(b1, t0_), "b1");
  // Not live: no link, nothing pushed out.
  EXPECT_EQ(store.add("b2", "chan-b", t0_, [] { return false; }), std::nullopt);
  EXPECT_EQ(store.find(b1, t0_), "b1");
  // A channel that goes frees its share for others.
  store.drop_channel("chan-a");
  EXPECT_EQ(store.find(a2, t0_), std::nullopt);
  EXPECT_EQ(store.find(a3, t0_), std::nullopt);
  const std::string c1 = store.add("c1", "chan-c", t0_, [] { return true; }).value();
  EXPECT_EQ(store.find(c1, t0_), "c1");
  // b1 and c1 remain: dropping chan-a freed two places.
  EXPECT_EQ(store.size(), 2u);
}

TEST(RelayLinkStoreCodes, RandomCodesAreWellFormed) {
  // Made without a code source, so the store draws its own random codes.
  LinkStore store({10, 3, std::chrono::seconds(60)});
  const std::string code = store.add("x", "ch", LinkStore::Clock::now()).value();
  EXPECT_TRUE(LinkStore::well_formed(code)) << code;
  EXPECT_FALSE(LinkStore::well_formed("AAAA"));
  // Wrong length and characters outside the code alphabet are both refused.
  EXPECT_FALSE(LinkStore::well_formed("AAAAAAAA.."));
}

// One IPv6 host commonly holds a whole /64: quotas count it once.
TEST(RelayQuotaAddress, AnIpv6Slash64CountsAsOneAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1%eth0", "fe80::1%eth0"},
  };
  // IPv4 stays as given; IPv6 keeps its first four groups as a /64, so ::1 becomes ::/64; a
  // link-local address with a zone is kept whole.
  for (const auto& [in, out] : cases) EXPECT_EQ(quota_address(in), out) << in;
}

TEST(RelayStaticFiles, PathsStayInsideTheFolder) {
  test::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "site/js");
  std::ofstream(root / "site/js/app.js") << "x";
  std::ofstream(root / "outside.txt") << "x";
  std::filesystem::create_symlink(root / "site/js/app.js", root / "site/link.js");
  std::filesystem::create_symlink(root / "outside.txt", root / "site/out.js");
  const auto site = root / "site";

  EXPECT_EQ(resolve_static_file(site, "js/app.js").value().path, site / "js/app.js");
  EXPECT_EQ(resolve_static_file(site, "js/app.js").value().content_type,
            "text/javascript; charset=utf-8");
  // A symlink inside the folder resolves to its target's path.
  EXPECT_EQ(resolve_static_file(site, "link.js").value().path, site / "js/app.js");
  // Parent steps, dot steps, doubled or back slashes and the empty path are BadPath; out.js, a
  // symlink leading outside, a folder and a missing file are all NotFound.
  const std::vector<std::pair<std::string, StaticError>> refused = {
      {"../outside.txt", StaticError::BadPath},
      {"js/../js/app.js", StaticError::BadPath},
      {"./js/app.js", StaticError::BadPath},
      {"js//app.js", StaticError::BadPath},
      {"", StaticError::BadPath},
      {"js\\app.js", StaticError::BadPath},
      {"out.js", StaticError::NotFound},
      {"js", StaticError::NotFound},
      {"js/none.js", StaticError::NotFound},
  };
  for (const auto& [path, error] : refused) {
    const auto got = resolve_static_file(site, path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), error) << path;
  }
}

TEST(RelayOptions, ListenAddressesAndOrigins) {
  EXPECT_EQ(parse_listen_address("0.0.0.0:8443").value().port, 8443);
  // Brackets around an IPv6 host are removed; port 0 is accepted.
  EXPECT_EQ(parse_listen_address("[::1]:0").value().host, "::1");
  // Refused: a bare port, a name instead of an address, an empty or out-of-range port, a signed
  // port and an unclosed bracket.
  for (const char* bad : {"8443", "host:1", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:+1", "[::1:1"}) {
    EXPECT_FALSE(parse_listen_address(bad)) << bad;
  }
  // The host is lowercased; the scheme must be https, and nothing may follow the port.
  EXPECT_EQ(parse_origin("https://Relay.Example.org:8443").value(),
            "https://relay.example.org:8443");
  for (const char* bad : {"http://a.b", "https://a.b/", "https://a.b:0", "https://user@a.b",
                          "https://-a.b", "https://"}) {
    EXPECT_FALSE(parse_origin(bad)) << bad;
  }
}

TEST(RelaySuperseded, MarksAreBoundedPerAddressInTotalAndInTime) {
  using Clock = SupersededChannels::Clock;
  const Clock::time_point t0 = Clock::now();
  // Three marks in all, two per address, each for 60 seconds.
  SupersededChannels marks({3, 2, std::chrono::seconds(60)});
  marks.mark("a1", "ip-a", t0);
  marks.mark("a2", "ip-a", t0);
  marks.mark("b1", "ip-b", t0);
  // ip-a is at its own limit: its oldest mark goes, nobody else's.
  marks.mark("a3", "ip-a", t0);
  EXPECT_FALSE(marks.marked("a1", t0));
  EXPECT_TRUE(marks.marked("b1", t0));
  // Full: the oldest of all goes.
  marks.mark("c1", "ip-c", t0);
  EXPECT_FALSE(marks.marked("a2", t0));
  EXPECT_TRUE(marks.marked("b1", t0));
  EXPECT_TRUE(marks.marked("a3", t0));
  EXPECT_EQ(marks.size(), 3u);

  // A renewed mark is the newest again and lives a full term from then.
  marks.mark("b1", "ip-b", t0 + std::chrono::seconds(30));
  EXPECT_FALSE(marks.marked("a3", t0 + std::chrono::seconds(60)));
  EXPECT_TRUE(marks.marked("b1", t0 + std::chrono::seconds(89)));
  EXPECT_FALSE(marks.marked("b1", t0 + std::chrono::seconds(90)));
  // Nothing is left once the last term is over.
  EXPECT_EQ(marks.size(), 0u);

  marks.mark("d", "ip-d", t0);
  marks.unmark("d");
  EXPECT_FALSE(marks.marked("d", t0));
}

// A socket as the hub sees it: records what it is given.
struct FakePeer : Peer {
  // Messages sent after close are not recorded, and only the first close code is kept.
  std::vector<std::string> received;
  std::optional<std::uint16_t> closed;
  void send(std::string_view message) override {
    if (!closed) received.emplace_back(message);
  }
  void close(std::uint16_t code, std::string_view) override {
    if (!closed) closed = code;
  }
};

TEST(RelayHub, AReplacedSocketsLateMessagesGoNowhere) {
  ChannelHub hub({10, 10});
  auto pc = std::make_shared<FakePeer>();
  auto old_phone = std::make_shared<FakePeer>();
  auto new_phone = std::make_shared<FakePeer>();
  auto pc_seat = hub.join_computer("c", "1.1.1.1", pc);
  auto old_seat = hub.join_phone("c", old_phone);
  // The second phone on channel c replaces the first, which is closed with kCloseReplaced.
  auto new_seat = hub.join_phone("c", new_phone);
  ASSERT_TRUE(pc_seat && old_seat && new_seat);

  // The old phone's reader may still hand over a message it read before
  // it learnt of its replacement: it must not reach the computer.
  EXPECT_EQ(old_seat->deliver("late"), nullptr);
  old_seat->leave();  // and its leaving is no news to the computer
  // deliver returns the peer the message went to, or nullptr when the seat no longer belongs to
  // the channel.
  EXPECT_EQ(new_seat->deliver("fresh"), pc.get());
  // The computer sees the first phone join, its replacement as a leave, the new phone join, then
  // the new phone's message.
  EXPECT_EQ(pc->received,
            (std::vector<std::string>{phone_connected_frame(), phone_disconnected_frame(),
                                      phone_connected_frame(), "fresh"}));
  EXPECT_EQ(old_phone->closed, kCloseReplaced);
}

TEST(RelayHub, ChannelsAreLimitedInTotalAndPerAddress) {
  ChannelHub hub({3, 2});
  std::vector<std::shared_ptr<FakePeer>> peers;
  const auto join = [&](const std::string& id, const std::string& ip) {
    peers.push_back(std::make_shared<FakePeer>());
    return hub.join_computer(id, ip, peers.back());
  };
  auto a = join("a", "ip1");
  auto b = join("b", "ip1");
  // ip1 already holds two channels, its limit.
  EXPECT_EQ(join("c", "ip1"), std::unexpected(JoinRefusal::IpFull));
  EXPECT_FALSE(hub.has_room("ip1", "c"));
  EXPECT_TRUE(hub.has_room("ip1", "a")) << "a channel that is open takes its computer back";
  auto again = join("a", "ip1");
  ASSERT_TRUE(again);
  // Rejoining a replaces its first computer socket, which is closed with kCloseReplaced; the
  // channel count is unchanged.
  EXPECT_EQ(peers[0]->closed, kCloseReplaced);
  auto d = join("d", "ip2");
  // a, b and d make three channels, the hub's total.
  EXPECT_EQ(join("e", "ip3"), std::unexpected(JoinRefusal::HubFull));
  EXPECT_EQ(hub.channel_count(), 3u);

  // A channel whose computer leaves makes room.
  again->leave();
  a->leave();  // replaced earlier: changes nothing
  EXPECT_EQ(hub.channel_count(), 2u);
  // With a's channel gone, e fits.
  EXPECT_TRUE(join("e", "ip3"));
}

TEST(RelayHub, APhoneOnASupersededChannelIsToldSoUntilAComputerComesBack) {
  ChannelHub hub({10, 10});
  hub.supersede("old", "1.1.1.1");
  // Joins a phone and returns its close code: a seat is granted exactly when the phone was not
  // closed.
  const auto phone_close = [&](const std::string& id) {
    auto phone = std::make_shared<FakePeer>();
    auto seat = hub.join_phone(id, phone);
    EXPECT_EQ(seat.has_value(), !phone->closed);
    return phone->closed;
  };
  EXPECT_EQ(phone_close("old"), kClosePairingSuperseded);
  EXPECT_EQ(phone_close("other"), kCloseNoComputer) << "a channel nobody gave up still waits";

  // A computer on the channel (it proved the token) wins over the mark,
  // and takes the mark away for good.
  auto pc = std::make_shared<FakePeer>();
  auto pc_seat = hub.join_computer("old", "2.2.2.2", pc);
  ASSERT_TRUE(pc_seat);
  EXPECT_EQ(phone_close("old"), std::nullopt);
  pc_seat->leave();
  // After the computer leaves, the mark does not return: the phone hears kCloseNoComputer.
  EXPECT_EQ(phone_close("old"), kCloseNoComputer);
}

}  // namespace
}  // namespace qb::relay
