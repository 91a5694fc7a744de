// Known-answer check of the config file's encryption against an independent
// implementation (Node's crypto): our file opens there, theirs loads here,
// and both give the same bytes for the same nonce.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config_file.hpp"
#include "config_test_support.hpp"

extern char** environ;

namespace qb {
namespace {

namespace fs = std::filesystem;
using test::LocaleEnv;
using test::LogCapture;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_bytes;

// Node is looked up only at this fixed path. SetUp skips every test when the file is missing or
// not executable.
constexpr const char* kNode = "/usr/bin/node";
// Both macros come from the build. The label is passed to the script together with the machine id,
// so the script can rebuild the key this program uses.
constexpr const char* kScript = QB_SOURCE_DIR "/tests/unit/config/config_crypto.js";
constexpr std::string_view kLabel = QB_MACHINE_KEY_LABEL;

// Runs node with the script and `args`; gives its exit status.
int run_node(const std::vector<std::string>& args) {
  std::vector<std::string> all{kNode, kScript};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // data() on a non-const string gives the writable char* that posix_spawn's argv needs. all stays
  // alive until the child has been waited for.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Passing environ lets the child see the HOME and XDG_CONFIG_HOME that the fixture set.
  if (::posix_spawn(&pid, kNode, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // -1 covers a failed spawn, a failed wait and a child ended by a signal, so a test's check for 0
  // fails in each of these cases.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ConfigCryptoNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kNode, X_OK) != 0) GTEST_SKIP() << "node is not installed";
    locale_.set("LANG", "en_US.UTF-8");
  }
  // The pending set-aside flag is process-wide, so it is cleared for the tests that run
  // afterwards.
  void TearDown() override { set_unreadable_config_pending(false); }

  fs::path config_path() const { return tmp_.path() / "xdg" / "quillBOARD" / "quillBOARD.cfg"; }

  TempDir tmp_;
  // These initializers read tmp_. That works because tmp_ is declared first and so is constructed
  // first.
  ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()};
  LocaleEnv locale_;
  LogCapture log_{LogCapture::QuietConsole{}};
};

TEST_F(ConfigCryptoNodeTest, OurFileOpensInNode) {
  Config c = Config::defaults();
  c.token = "0123456789abcdef0123456789abcdef";
  c.history = {"繁體中文 and \"quotes\""};
  ASSERT_TRUE(c.save().has_value());

  const fs::path plain = tmp_.path() / "plain.json";
  ASSERT_EQ(
      run_node({"open", machine_id(), std::string(kLabel), config_path().string(), plain.string()}),
      0);
  EXPECT_EQ(read_file(plain), config_json_without_history(c));
  // The history's own file is sealed the same way.
  ASSERT_EQ(run_node({"open", machine_id(), std::string(kLabel), history_file_path().string(),
                      plain.string()}),
            0);
  EXPECT_EQ(read_file(plain), R"(["繁體中文 and \"quotes\""])");
}

TEST_F(ConfigCryptoNodeTest, NodeFileLoadsHereAndMatchesOurBytes) {
  Config expected = Config::defaults();
  expected.token = "fedcba9876543210fedcba9876543210";
  expected.listen_port = 31000;
  expected.ai_translate_langs = {"ja", "ko"};
  const std::string json = expected.to_json();
  const fs::path plain = tmp_.path() / "in.json";
  write_bytes(plain, json);
  fs::create_directories(config_path().parent_path());

  // 24 hex digits give bytes 0 through 11, the same bytes the loop below writes into nonce.
  const std::string nonce_hex = "000102030405060708090a0b";
  ASSERT_EQ(run_node({"seal", machine_id(), std::string(kLabel), nonce_hex, plain.string(),
                      config_path().string()}),
            0);

  EXPECT_EQ(Config::load(), expected);
  EXPECT_TRUE(log_.has("loaded config from " + config_path().string()));

  ConfigNonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(i);
  auto ours = seal_config(json, machine_key(), nonce);
  ASSERT_TRUE(ours.has_value());
  // Identical bytes from the same plaintext and nonce show that both sides use the same key and
  // the same file layout.
  EXPECT_EQ(std::string(ours->begin(), ours->end()), read_file(config_path()));
}

}  // namespace
}  // namespace qb
