// Plain http to a model server on the local network, inside private network
// and mount namespaces (ctest ai_local_network): the loopback device holds
// private, link-local, unique-local and public test addresses, /etc/hosts names some
// of them, and one stand-in server listens on all of them. Whatever the
// URL says, the key goes in the clear only to an address of a local network.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/chat_completion.hpp"
#include "ai_standin/ai_standin.hpp"
#include "config/config.hpp"
#include "support/canned_http_server.hpp"
#include "support/temp_env.hpp"

namespace qb::test {
namespace {

const std::string kPlainHttp =
    "the AI base URL may use plain http only for a server on this computer; use https so the key "
    "is not sent in the clear";

void sh(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

bool in_private_namespaces() {
  const char* outer = std::getenv("QB_OUTER_NS");
  if (outer == nullptr) return false;
  for (const char* ns : {"net", "mnt"}) {
    std::error_code ec;
    const auto own = std::filesystem::read_symlink(std::string("/proc/self/ns/") + ns, ec).string();
    if (ec || std::string(outer).find(own) != std::string::npos) return false;
  }
  return true;
}

class AiLocalNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!in_private_namespaces()) return;
    // Every address sits on this namespace's own loopback device: traffic
    // to any of them, the public ones too, never leaves the namespace.
    for (const char* v4 : {"192.168.77.10/32", "10.20.30.40/32", "172.16.5.5/32",
                           "169.254.10.10/32", "203.0.113.5/32"}) {
      sh(std::string("ip addr add ") + v4 + " dev lo");
    }
    for (const char* v6 : {"fd12:3456::7/128", "2001:db8::5/128"}) {
      sh(std::string("ip -6 addr add ") + v6 + " dev lo nodad");
    }
    static TempDir dir;
    const auto hosts = dir.path() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n"
                            "192.168.77.10 models.lan\n"
                            "fd12:3456::7 models6.lan\n"
                            "203.0.113.5 public-model.test\n"
                            "2001:db8::5 public6-model.test\n";
    ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  }

  void SetUp() override {
    if (!in_private_namespaces()) {
      GTEST_SKIP() << "needs private network and mount namespaces (ctest ai_local_network)";
    }
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                             "all_proxy", "no_proxy", "NO_PROXY"}) {
      env_.unset(name);
    }
    options_.timeout = std::chrono::seconds(20);
  }

  ScopedEnv env_;
  AiClientOptions options_;
};

TEST_F(AiLocalNetwork, PlainHttpReachesLocalAddressesAndNoOther) {
  // A proxy in the surroundings is never the way: it would be the address
  // connected to, and would carry the key wherever the URL says.
  CannedHttpServer proxy;
  env_.set("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  env_.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));

  AiStandin standin(nullptr, "::");
  standin.set_reply({200, AiStandin::completion("served")});
  const std::string port = std::to_string(standin.port());
  struct Case {
    std::string base;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://192.168.77.10:" + port + "/v1", true},
      {"http://10.20.30.40:" + port, true},
      {"http://172.16.5.5:" + port, true},
      {"http://169.254.10.10:" + port, true},
      {"http://[fd12:3456::7]:" + port, true},
      {"http://models.lan:" + port + "/v1", true},
      {"http://models6.lan:" + port + "/v1", true},
      {"http://localhost:" + port, true},
      {"http://203.0.113.5:" + port + "/v1", false},
      {"http://[2001:db8::5]:" + port, false},
      {"http://[::ffff:203.0.113.5]:" + port, false},
      // Names that give a public address: refused at the connection.
      {"http://public-model.test:" + port + "/v1", false},
      {"http://public6-model.test:" + port + "/v1", false},
  };
  std::size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    Config config;
    config.ai_base_url = c.base;
    config.ai_api_key = "sk-lan-key-0042";
    config.ai_model = "m";
    auto got = request_chat_completion(config, "s", "u", options_);
    if (c.allowed) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, "served");
      ++served;
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), kPlainHttp);
    }
    EXPECT_EQ(standin.requests().size(), served) << "a refused address must not get the request";
  }
  EXPECT_EQ(proxy.seen(), "");
}

}  // namespace
}  // namespace qb::test
