// The config file: locations, loading every kind of file, saving, setting an
// unreadable file aside, the move from beside the program, the device-token
// rules and the machine id.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include <gtest/gtest.h>

#include "config/app_id.hpp"
#include "config/config_file.hpp"
#include "config_test_support.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;
using test::LocaleEnv;
using test::LogCapture;
using test::mode_of;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_bytes;

// A fixed clock value, so set-aside names such as quillBOARD.cfg.unreadable-1700000000 are known
// in advance.
constexpr std::time_t kNow = 1700000000;

// Seals json with a constant nonce (every byte 7) under the key for id, by default this machine's,
// so tests can build files as another machine would write them. It throws on failure, so the
// parameter lambdas can simply return a string.
std::string sealed(std::string_view json, std::string_view id = machine_id()) {
  ConfigNonce nonce{};
  nonce.fill(7);
  auto bytes = seal_config(json, machine_key_for(id), nonce);
  if (!bytes) throw std::runtime_error(bytes.error());
  return {bytes->begin(), bytes->end()};
}

// Decrypts a file on disk with this machine's key. Gives nullopt when the bytes do not open.
std::optional<std::string> plaintext_of(const fs::path& path) {
  const std::string bytes = read_file(path);
  return open_config(std::span<const unsigned char>(
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
                     machine_key());
}

// True only for exactly 32 characters drawn from 0-9 and a-f, so upper case fails.
bool is_token(const std::string& t) {
  return t.size() == 32 && std::all_of(t.begin(), t.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

// The names are sorted, so comparing them with an expected list does not depend on directory
// order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every test gets its own HOME, XDG_CONFIG_HOME, program folder and a fixed
// English locale; the process-wide state of the config file is reset.
class ConfigFileTest : public ::testing::Test {
 protected:
  // The environment is set in the initializer list because home_ and xdg_ need tmp_'s path, and
  // tmp_ is declared before them. The executable path, the clock, the pending flag and the
  // history-file state are process-wide, so they are reset both here and in the destructor to keep
  // tests apart.
  ConfigFileTest()
      : home_("HOME", (tmp_.path() / "home").string()),
        xdg_("XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()) {
    locale_.set("LANG", "en_US.UTF-8");
    fs::create_directories(tmp_.path() / "home");
    fs::create_directories(tmp_.path() / "app");
    set_executable_path_for_tests(tmp_.path() / "app" / "quillBOARD");
    set_config_clock_for_tests([] { return kNow; });
    set_unreadable_config_pending(false);
    reset_history_file_state();
  }
  ~ConfigFileTest() override {
    set_executable_path_for_tests(std::nullopt);
    set_config_clock_for_tests({});
    set_unreadable_config_pending(false);
    reset_history_file_state();
  }

  fs::path config_dir() const { return tmp_.path() / "xdg" / "quillBOARD"; }
  fs::path config_path() const { return config_dir() / "quillBOARD.cfg"; }
  fs::path history_path() const { return config_dir() / "quillBOARD.history"; }
  fs::path legacy_path() const { return tmp_.path() / "app" / "quillBOARD.cfg"; }
  // The name an unreadable config is moved to, with the clock's time t as its suffix.
  fs::path aside_path(std::time_t t = kNow) const {
    return config_dir() / ("quillBOARD.cfg.unreadable-" + std::to_string(t));
  }

  // Non-default token, history and API key, so a loaded copy that equals this record proves each
  // of them round-trips.
  static Config sample() {
    Config c = Config::defaults();
    c.token = "00112233445566778899aabbccddeeff";
    c.history = {"one", "two"};
    c.ai_api_key = "sk-key";
    return c;
  }

  TempDir tmp_;
  ScopedEnv home_;
  ScopedEnv xdg_;
  LocaleEnv locale_;
  LogCapture log_{LogCapture::QuietConsole{}};
};

TEST_F(ConfigFileTest, MissingFileGivesDefaults) {
  EXPECT_EQ(Config::load(), Config::defaults());
  // A missing file is not an error: it gives defaults, a note naming the language, and nothing
  // pending to set aside.
  EXPECT_TRUE(log_.has("no config file yet; starting from defaults (language: en)"));
  EXPECT_FALSE(unreadable_config_pending());
}

TEST_F(ConfigFileTest, SavedRecordLoadsBackAndFileIsNonceCiphertextTag) {
  const Config c = sample();
  ASSERT_TRUE(c.save().has_value());
  // The settings in the config file, the history in a file of its own.
  EXPECT_EQ(read_file(config_path()).size(), config_json_without_history(c).size() + 28);
  EXPECT_EQ(plaintext_of(config_path()), config_json_without_history(c));
  EXPECT_EQ(plaintext_of(history_path()), R"(["one","two"])");
  EXPECT_TRUE(log_.lines().empty()) << "a successful save logs nothing";

  EXPECT_EQ(Config::load(), c);
  EXPECT_TRUE(log_.has("loaded config from " + config_path().string()));
}

// A config file whose history is its own key (an older build's) loads with
// it; the key stays in the config file until the history file holds the
// history, so no save and no kill in between loses it.
TEST_F(ConfigFileTest, HistoryStoredInTheConfigFileMovesToItsOwnFileWithoutLoss) {
  const Config old = sample();
  fs::create_directories(config_dir());
  write_bytes(config_path(), sealed(old.to_json()));
  Config loaded = Config::load();
  EXPECT_EQ(loaded.history, old.history);
  EXPECT_TRUE(history_kept_in_config_file());

  // A settings save before any history save keeps the key.
  loaded.beep_on_paste = true;
  const std::string list = R"(["one","two"])";
  // Passing the list keeps the history key in the config file while no history file exists yet.
  ASSERT_TRUE(save_config_file(loaded, history_kept_in_config_file() ? &list : nullptr));
  EXPECT_FALSE(fs::exists(history_path()));
  // Resetting the process-wide state makes the following loads behave as they would at a fresh
  // start.
  reset_history_file_state();
  EXPECT_EQ(Config::load().history, old.history) << "a kill here loses nothing";
  EXPECT_TRUE(Config::load().beep_on_paste);

  // Once the history file is written the config file lets go of the key.
  ASSERT_TRUE(save_history_file(list));
  EXPECT_FALSE(history_kept_in_config_file());
  ASSERT_TRUE(save_config_file(loaded, nullptr));
  // value_or supplies "history" when the file fails to open. A decryption failure then makes find
  // return 0, so the check fails instead of passing.
  EXPECT_EQ(plaintext_of(config_path()).value_or("\"history\"").find("\"history\""),
            std::string::npos);
  EXPECT_EQ(Config::load().history, old.history);

  // A history file that cannot be read is kept aside at the history's next
  // save; the settings load all the same.
  write_bytes(history_path(), "garbage that does not decrypt");
  const Config after = Config::load();
  EXPECT_TRUE(after.history.empty());
  EXPECT_TRUE(after.beep_on_paste);
  ASSERT_TRUE(save_history_file(R"(["new"])"));
  // The unreadable history file is moved aside under the same clock-stamped name pattern as the
  // config file.
  EXPECT_EQ(read_file(config_dir() / ("quillBOARD.history.unreadable-" + std::to_string(kNow))),
            "garbage that does not decrypt");
  EXPECT_EQ(Config::load().history, std::vector<std::string>{"new"});
}

TEST_F(ConfigFileTest, EverySaveTakesANewNonce) {
  const Config c = sample();
  ASSERT_TRUE(c.save().has_value());
  const std::string first = read_file(config_path());
  ASSERT_TRUE(c.save().has_value());
  const std::string second = read_file(config_path());
  // The first 12 bytes are the nonce, and two saves of the same record must differ there.
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
}

TEST_F(ConfigFileTest, FolderIsCreatedPrivateAndFileIsOwnerOnly) {
  // A zero umask means the modes checked below come from the save code, not from the process mask.
  const mode_t old_mask = ::umask(0);
  const Config c = sample();
  ASSERT_TRUE(c.save().has_value());
  // A file left 0644 by another tool is replaced by a 0600 one.
  ::chmod(config_path().c_str(), 0644);
  ASSERT_TRUE(c.save().has_value());
  ::umask(old_mask);
  // The base folder created for XDG_CONFIG_HOME is made 0700 too, not just the program's own
  // folder.
  EXPECT_EQ(mode_of(tmp_.path() / "xdg"), 0700u);
  EXPECT_EQ(mode_of(config_dir()), 0700u);
  EXPECT_EQ(mode_of(config_path()), 0600u);
  EXPECT_EQ(mode_of(history_path()), 0600u);
  EXPECT_EQ(names_in(config_dir()),
            (std::vector<std::string>{"quillBOARD.cfg", "quillBOARD.history"}));
}

// One parameter set. name becomes the test's suffix, bytes builds the file's content when the test
// runs (sealed needs the machine key), and failure is the reason expected in the log.
struct UnusableFile {
  const char* name;
  std::string (*bytes)();
  const char* failure;
};

class UnusableFileTest : public ConfigFileTest,
                         public ::testing::WithParamInterface<UnusableFile> {};

// Loading leaves the unusable file in place and marks it pending. The first save moves it to the
// clock-stamped name before writing, so the original bytes survive intact.
TEST_P(UnusableFileTest, LoadsDefaultsAndIsSetAsideAtTheNextSave) {
  const std::string original = GetParam().bytes();
  write_bytes(config_path(), original);

  EXPECT_EQ(Config::load(), Config::defaults());
  EXPECT_TRUE(log_.has(config_path().string() + " (" + GetParam().failure +
                       "); starting from defaults, and keeping the file as " +
                       aside_path().string() + " at the first save"))
      << (log_.lines().empty() ? "" : log_.lines().front());
  EXPECT_TRUE(unreadable_config_pending());

  const Config c = sample();
  ASSERT_TRUE(c.save().has_value());
  EXPECT_TRUE(log_.has("kept the unreadable config as " + aside_path().string()));
  EXPECT_FALSE(unreadable_config_pending());
  EXPECT_EQ(read_file(aside_path()), original);
  EXPECT_EQ(plaintext_of(config_path()), config_json_without_history(c));
}

// 0 and 12 bytes fail the length check. 13 and 27 bytes are long enough to try but do not decrypt,
// and neither do a file sealed for another machine or one with a flipped last byte. The last two
// cases decrypt but fail to parse: one has a stray character at column 14, the other a port of
// 70000, outside the 16-bit range.
INSTANTIATE_TEST_SUITE_P(
    Files, UnusableFileTest,
    ::testing::Values(
        UnusableFile{"Empty", [] { return std::string(); },
                     "config file is 0 bytes, too short to hold a nonce"},
        UnusableFile{"NonceOnly", [] { return std::string(12, 'n'); },
                     "config file is 12 bytes, too short to hold a nonce"},
        UnusableFile{"Thirteen", [] { return std::string(13, 'n'); },
                     "config file did not decrypt (wrong machine, or corrupt)"},
        UnusableFile{"TwentySeven", [] { return std::string(27, 'n'); },
                     "config file did not decrypt (wrong machine, or corrupt)"},
        UnusableFile{"OtherMachine",
                     [] { return sealed(Config::defaults().to_json(), "another-machine"); },
                     "config file did not decrypt (wrong machine, or corrupt)"},
        UnusableFile{"FlippedTagBit",
                     [] {
                       std::string b = sealed("{}");
                       // Flipping the lowest bit of the last byte, which lies in the tag, must
                       // make decryption fail.
                       b.back() = static_cast<char>(b.back() ^ 1);
                       return b;
                     },
                     "config file did not decrypt (wrong machine, or corrupt)"},
        UnusableFile{"StrayCharacterAfterJson", [] { return sealed(R"({"token":"a"}x)"); },
                     "config is not valid: trailing characters at line 1 column 14"},
        UnusableFile{"InvalidJson", [] { return sealed(R"({"listen_port":70000})"); },
                     "config is not valid: invalid value: integer `70000`, expected u16 at "
                     "line 1 column 20"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFileTest, TrailingJsonWhiteSpaceIsAccepted) {
  // Space, tab, CR and LF after the JSON are accepted, unlike the stray "x" in the parameter list.
  write_bytes(config_path(), sealed("{\"token\":\"abc\"} \t\r\n"));
  EXPECT_EQ(Config::load().token, "abc");
  EXPECT_FALSE(unreadable_config_pending());
}

TEST_F(ConfigFileTest, SetAsideFailureRefusesEverySaveAndWritesNothing) {
  const std::string original = "not a config file at all";
  write_bytes(config_path(), original);
  Config::load();
  ASSERT_TRUE(unreadable_config_pending());
  // Something already holds the set-aside name, so the move cannot happen.
  write_bytes(aside_path(), "kept earlier");

  // Both attempts give the same error, so a refused save neither clears the pending flag nor moves
  // any file.
  const std::string expected = "not overwriting the unreadable " + config_path().string() +
                               ": cannot move it aside (File exists)";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto saved = sample().save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), expected);
    EXPECT_TRUE(unreadable_config_pending());
    EXPECT_EQ(read_file(config_path()), original);
    EXPECT_EQ(read_file(aside_path()), "kept earlier");
  }

  // One second later the set-aside name is free and the move succeeds. The file kept earlier under
  // the old name is left alone.
  set_config_clock_for_tests([] { return kNow + 1; });
  ASSERT_TRUE(sample().save().has_value());
  EXPECT_EQ(read_file(aside_path(kNow + 1)), original);
  EXPECT_EQ(read_file(aside_path()), "kept earlier");
}

TEST_F(ConfigFileTest, PendingSetAsideOfAVanishedFileIsDropped) {
  // The flag is pending but no file exists, so the save clears the flag silently: there is nothing
  // to move.
  set_unreadable_config_pending(true);
  ASSERT_TRUE(sample().save().has_value());
  EXPECT_FALSE(unreadable_config_pending());
  EXPECT_FALSE(log_.any_contains("kept the unreadable config"));
}

TEST_F(ConfigFileTest, UnreadableFileIsReportedAndLaterOverwritten) {
  fs::create_directories(config_path());  // a folder where the file should be
  EXPECT_EQ(Config::load(), Config::defaults());
  EXPECT_TRUE(log_.has("cannot read " + config_path().string() + ": Is a directory"));
  // A read error is not a decryption failure, so nothing is marked pending.
  EXPECT_FALSE(unreadable_config_pending());
}

TEST_F(ConfigFileTest, StoredSendingOffIsSwitchedBackOn) {
  const std::string line = "sending was switched off in the stored config; switched back on";
  Config off = sample();
  off.send_enable = false;
  ASSERT_TRUE(off.save().has_value());
  // A stored send_enable of false is turned back on at load, and the change is logged.
  EXPECT_TRUE(Config::load().send_enable);
  EXPECT_TRUE(log_.has(line));

  log_.clear();
  fs::remove(config_path());
  // A missing file and an empty one both load defaults, whose sending is already on, so the line
  // must not appear.
  Config::load();
  write_bytes(config_path(), "");
  Config::load();
  EXPECT_FALSE(log_.has(line)) << "defaults never trigger it";
}

TEST_F(ConfigFileTest, UnknownKeyIsGoneAfterTheNextSave) {
  // The unknown key is ignored at load and does not survive the next save.
  write_bytes(config_path(), sealed(R"({"token":"abc","from_the_future":{"x":[1,2]}})"));
  const Config c = Config::load();
  EXPECT_EQ(c.token, "abc");
  ASSERT_TRUE(c.save().has_value());
  const auto plain = plaintext_of(config_path());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->find("from_the_future"), std::string::npos);
}

TEST_F(ConfigFileTest, AbsentLanguageFollowsTheLocaleAtEachLoad) {
  write_bytes(config_path(), sealed("{}"));
  // With no lang key the language follows LANG at every load: zh_TW gives zh-Hant and zh_CN gives
  // zh-Hans.
  locale_.set("LANG", "zh_TW.UTF-8");
  EXPECT_EQ(Config::load().lang, "zh-Hant");
  locale_.set("LANG", "zh_CN.UTF-8");
  EXPECT_EQ(Config::load().lang, "zh-Hans");
}

TEST_F(ConfigFileTest, FailedSaveReportsWhyAndLeavesTheOldFile) {
  const Config first = sample();
  ASSERT_TRUE(first.save().has_value());
  const std::string before = read_file(config_path());

  // A folder in place of the file: the final rename fails.
  fs::remove(config_path());
  // A non-empty folder at the file's path makes the final rename fail with "Is a directory".
  fs::create_directories(config_path() / "inside");
  auto saved = sample().save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "cannot write " + config_path().string() + ": Is a directory");
  // Only the folder and the history file remain, so the temporary copy written before the rename
  // is removed on failure.
  EXPECT_EQ(names_in(config_dir()),
            (std::vector<std::string>{"quillBOARD.cfg", "quillBOARD.history"}))
      << "no temporary file is left behind";

  // A file in place of the folder.
  fs::remove_all(config_dir());
  // With a file where the folder should be, creating the folder fails and the file is left as it
  // was.
  write_bytes(config_dir(), before);
  saved = sample().save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "cannot create " + config_dir().string() + ": File exists");
  EXPECT_EQ(read_file(config_dir()), before);
}

TEST_F(ConfigFileTest, ConcurrentSavesLeaveOneWholeFile) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads each save ten times. The history entry "t/i" records which thread and which pass
  // wrote it.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      Config c = sample();
      for (int i = 0; i < 10; ++i) {
        c.history = {std::to_string(t) + "/" + std::to_string(i)};
        if (!c.save()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const Config loaded = Config::load();
  ASSERT_EQ(loaded.history.size(), 1u) << "one whole copy, not a mix";
  // Thread numbers are one digit, so substr(1) leaves "/9": whichever thread wrote last, it was
  // that thread's final save.
  EXPECT_EQ(loaded.history.front().substr(1), "/9") << "a thread's last copy";
  EXPECT_EQ(names_in(config_dir()),
            (std::vector<std::string>{"quillBOARD.cfg", "quillBOARD.history"}));
}

// A save killed between its temporary file and the rename leaves a whole
// encrypted copy behind; the next start removes such copies and nothing else.
TEST_F(ConfigFileTest, StaleTemporaryCopiesAreRemovedAtStart) {
  ASSERT_TRUE(sample().save().has_value());
  // These are removed: regular files named with a dot, the cfg or history file name, ".tmp-" and
  // six characters, whatever those characters are.
  const std::vector<std::string> stale = {
      ".quillBOARD.cfg.tmp-a1B2c3", ".quillBOARD.cfg.tmp-XXXXXX", ".quillBOARD.history.tmp-q1W2e3"};
  for (const auto& name : stale) write_bytes(config_dir() / name, read_file(config_path()));
  // These are kept: a five-character suffix, a name without the leading dot, another file's name
  // and a set-aside file. The directory and the symlink below are kept as well, even though their
  // names match.
  const std::vector<std::string> kept = {".quillBOARD.cfg.tmp-short", "quillBOARD.cfg.tmp-a1B2c3",
                                         ".other.cfg.tmp-a1B2c3", "quillBOARD.cfg.unreadable-1"};
  for (const auto& name : kept) write_bytes(config_dir() / name, "x");
  fs::create_directory(config_dir() / ".quillBOARD.cfg.tmp-dir123");
  fs::create_symlink(config_path(), config_dir() / ".quillBOARD.cfg.tmp-link12");

  remove_stale_config_temp_files();

  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"quillBOARD.cfg", "quillBOARD.history",
                                   ".quillBOARD.cfg.tmp-dir123", ".quillBOARD.cfg.tmp-link12"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(config_dir()), expected);
  // The count logged is the three stale names written above.
  EXPECT_TRUE(log_.has("removed 3 unfinished temporary copies of the config"));
  EXPECT_EQ(Config::load(), sample());
}

TEST(ConfigPathsTest, BaseDirectoryFromTheEnvironment) {
  using Opt = std::optional<std::string>;
  // An absolute XDG_CONFIG_HOME wins. A relative or empty one is ignored in favour of
  // HOME/.config. An empty HOME gives the relative ".config", and a relative HOME stays relative.
  // Only with both unset is there no base folder.
  const struct {
    Opt xdg, home;
    std::optional<fs::path> expected;
  } cases[] = {
      {"/x/conf", "/home/u", fs::path("/x/conf")},
      {"rel/conf", "/home/u", fs::path("/home/u/.config")},
      {"", "/home/u", fs::path("/home/u/.config")},
      {{}, "/home/u", fs::path("/home/u/.config")},
      {{}, "", fs::path(".config")},
      {{}, "rel", fs::path("rel/.config")},
      {"/x/conf", {}, fs::path("/x/conf")},
      {{}, {}, std::nullopt},
  };
  set_executable_path_for_tests(fs::path("/opt/qb/quillBOARD"));
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(config_base_dir(), c.expected) << c.xdg.value_or("-") << " " << c.home.value_or("-");
    // With a base folder, the config lives under it and the file beside the program is the only
    // legacy candidate. Without one, that file is the config itself, so there is nothing to
    // migrate from.
    if (c.expected) {
      EXPECT_EQ(config_file_path(), *c.expected / "quillBOARD" / "quillBOARD.cfg");
      EXPECT_EQ(legacy_config_candidates(),
                std::vector<fs::path>{fs::path("/opt/qb/quillBOARD.cfg")});
    } else {
      EXPECT_EQ(config_file_path(), fs::path("/opt/qb/quillBOARD.cfg"));
      EXPECT_TRUE(legacy_config_candidates().empty());
    }
  }
  // A bare program name gives a bare file name. With no path set, the running program's real
  // folder is used, and that path is absolute.
  set_executable_path_for_tests(fs::path("quillBOARD"));
  EXPECT_EQ(legacy_config_path(), fs::path("quillBOARD.cfg"));
  set_executable_path_for_tests(std::nullopt);
  EXPECT_EQ(legacy_config_path().filename(), "quillBOARD.cfg");
  EXPECT_TRUE(legacy_config_path().is_absolute());
}

TEST(ConfigPathsTest, SetAsideNameUsesTheClock) {
  // The name is the given path plus ".unreadable-" and the clock's value, with a negative time
  // written as 0.
  set_config_clock_for_tests([] { return std::time_t{-5}; });
  EXPECT_EQ(set_aside_unreadable_config("/c/quillBOARD/quillBOARD.cfg"),
            fs::path("/c/quillBOARD/quillBOARD.cfg.unreadable-0"));
  set_config_clock_for_tests([] { return kNow; });
  EXPECT_EQ(set_aside_unreadable_config("quillBOARD.cfg"),
            fs::path("quillBOARD.cfg.unreadable-1700000000"));
  set_config_clock_for_tests({});
}

TEST_F(ConfigFileTest, LegacyFileIsReadThenMovedToTheNewPlace) {
  const Config c = sample();
  const std::string bytes = sealed(c.to_json());
  write_bytes(legacy_path(), bytes);

  // Before migration, the legacy file is read where it is and logged under its own path.
  EXPECT_EQ(Config::load(), c);
  EXPECT_TRUE(log_.has("loaded config from " + legacy_path().string()));

  // A zero umask, so the 0600 and 0700 checks reflect what migration sets.
  const mode_t old_mask = ::umask(0);
  migrate_legacy_config();
  ::umask(old_mask);
  EXPECT_TRUE(log_.has("moved the config from " + legacy_path().string() + " to " +
                       config_path().string()));
  // The file is moved byte for byte, not decrypted and sealed again.
  EXPECT_EQ(read_file(config_path()), bytes);
  EXPECT_FALSE(fs::exists(legacy_path()));
  EXPECT_EQ(mode_of(config_path()), 0600u);
  EXPECT_EQ(mode_of(config_dir()), 0700u);
  EXPECT_EQ(Config::load(), c);
}

TEST_F(ConfigFileTest, LegacyFileBesideANewOneIsDeletedUnread) {
  ASSERT_TRUE(sample().save().has_value());
  const std::string current = read_file(config_path());
  // When the new file already exists, the old one is deleted without being read and the current
  // file is left unchanged.
  write_bytes(legacy_path(), "old");
  migrate_legacy_config();
  EXPECT_FALSE(fs::exists(legacy_path()));
  EXPECT_EQ(read_file(config_path()), current);
  EXPECT_FALSE(log_.any_contains("moved the config"));
}

TEST_F(ConfigFileTest, NothingToMigrate) {
  // With no legacy file, nothing is created and nothing is logged.
  migrate_legacy_config();
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_TRUE(log_.lines().empty());

  // Without a base directory the file beside the program is the config.
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  write_bytes(legacy_path(), "current");
  // With both variables unset the legacy path is the config path, so migration leaves it alone.
  migrate_legacy_config();
  EXPECT_EQ(read_file(legacy_path()), "current");
}

TEST_F(ConfigFileTest, FailedMigrationCopyLeavesNothingAtTheNewPlace) {
  // The legacy path is a directory, so the copy is refused.
  fs::create_directories(legacy_path() / "sub");  // not a regular file
  migrate_legacy_config();
  EXPECT_TRUE(log_.has("cannot move " + legacy_path().string() + " to " + config_path().string() +
                       ": not a regular file"));
  // The new folder has been made but holds no partial copy, and the old path is still there.
  EXPECT_TRUE(fs::is_empty(config_dir())) << "no partial copy";
  EXPECT_TRUE(fs::exists(legacy_path()));
}

TEST_F(ConfigFileTest, MigrationStopsWhenTheFolderCannotBeMade) {
  write_bytes(legacy_path(), "old");
  // Migration stops at creating the folder, logs why, and leaves the old file where it is.
  write_bytes(config_dir(), "a file where the folder goes");
  migrate_legacy_config();
  EXPECT_TRUE(log_.has("cannot create " + config_dir().string() + ": File exists"));
  EXPECT_EQ(read_file(legacy_path()), "old");
}

TEST_F(ConfigFileTest, ProgramInsideTheConfigFolderKeepsItsConfig) {
  // The program sits inside the config folder, so the legacy path and the config path are the same
  // and migration must not delete the config.
  set_executable_path_for_tests(config_dir() / "quillBOARD");
  ASSERT_TRUE(sample().save().has_value());
  migrate_legacy_config();
  EXPECT_TRUE(fs::exists(config_path()));
  EXPECT_EQ(Config::load(), sample());
}

TEST_F(ConfigFileTest, DeviceTokenRules) {
  const std::string stored32 = "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ";  // any 32 bytes stay
  // An empty token always gets a new one. A token that is not 32 bytes ("abc", or 33 bytes) is
  // replaced as guessable, with or without post_update. A 32-byte token is kept unless
  // new-token-on-every-start is on and post_update is false.
  const struct {
    std::string stored;
    bool new_each_start;
    bool post_update;
    const char* line;  // null: kept, nothing logged, nothing saved
  } cases[] = {
      {"", false, false, "issued a new device token"},
      {"", true, true, "issued a new device token"},
      {"abc", false, false, "replaced a guessable device token from an older build"},
      {"abc", true, true, "replaced a guessable device token from an older build"},
      {stored32 + "0", false, true, "replaced a guessable device token from an older build"},
      {stored32, true, true, nullptr},
      {stored32, false, false, nullptr},
      {stored32, true, false, "issued a new device token (new token on every start is on)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + (c.new_each_start ? " new-each-start" : "") +
                 (c.post_update ? " post-update" : ""));
    // Each case starts without a config folder, so "nothing saved" can be checked by the file's
    // absence.
    fs::remove_all(config_dir());
    log_.clear();
    Config config = sample();
    config.token = c.stored;
    config.new_token_when_start = c.new_each_start;

    apply_token_rules(config, c.post_update);

    if (c.line == nullptr) {
      EXPECT_EQ(config.token, c.stored);
      EXPECT_TRUE(log_.lines().empty());
      EXPECT_FALSE(fs::exists(config_path()));
      continue;
    }
    // Every replacement is a fresh 32-character lowercase hex token.
    EXPECT_TRUE(is_token(config.token)) << config.token;
    EXPECT_EQ(log_.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(Config::load().token, config.token) << "the new token is saved";
    // The relay registration names the token given up, so phones that still
    // hold it are told at once.
    EXPECT_EQ(Config::load().previous_token, c.stored);
    for (const auto& l : log_.lines()) {
      // The new token never appears in any log line.
      EXPECT_EQ(l.find(config.token), std::string::npos) << "token in a log line: " << l;
    }
  }
}

TEST_F(ConfigFileTest, NewTokenStaysInMemoryWhenItCannotBeSaved) {
  // With a file where the folder should be the save fails, yet the new token is still kept in
  // memory and the failure is logged.
  write_bytes(config_dir(), "a file where the folder goes");
  Config config = sample();
  config.token.clear();
  apply_token_rules(config, false);
  EXPECT_TRUE(is_token(config.token));
  EXPECT_TRUE(log_.has("cannot persist the new token: cannot create " + config_dir().string() +
                       ": File exists"));
}

TEST(DeviceTokenTest, TokensAreLowerHexAndFresh) {
  const std::string a = new_device_token();
  const std::string b = new_device_token();
  EXPECT_TRUE(is_token(a)) << a;
  EXPECT_TRUE(is_token(b)) << b;
  EXPECT_NE(a, b);
}

class MachineIdTest : public ::testing::Test {
 protected:
  // Points both machine-id files into the temporary folder and replaces the host-name lookup with
  // one that returns host.
  MachineIdSources sources(std::optional<std::string> host) const {
    MachineIdSources s;
    s.dbus_machine_id = tmp_.path() / "dbus-machine-id";
    s.etc_machine_id = tmp_.path() / "etc-machine-id";
    s.host_name = [host] { return host; };
    return s;
  }
  TempDir tmp_;
  LogCapture log_{LogCapture::QuietConsole{}};
};

TEST_F(MachineIdTest, SourcesInOrder) {
  using Opt = std::optional<std::string>;
  const struct {
    // Sources are tried in order: the dbus file, then the etc file, then the host name, each
    // trimmed of white space. A file that is missing, is a folder, or is not valid UTF-8 is
    // skipped. A dbus file holding only white space still wins, with an empty id and no warning.
    // Invalid bytes in the host name become U+FFFD. An empty, blank or missing host name gives
    // "unknown-machine". Only the host-name fallback logs a line.
    const char* name;
    Opt dbus;  // nullopt: no file; "<dir>": a folder in its place
    Opt etc;
    Opt host;
    const char* expected;
    bool falls_back;
  } cases[] = {
      {"DbusTrimmed", "  abc123 \n", "etc-id", "host", "abc123", false},
      {"DbusOnlyWhiteSpace", "\n \t\xE3\x80\x80", "etc-id", "host", "", false},
      {"EtcWhenNoDbus", {}, " e1\n", "host", "e1", false},
      {"EtcWhenDbusNotUtf8", "\xFF\xFE", "e2", "host", "e2", false},
      {"EtcWhenDbusIsAFolder", "<dir>", "e3", "host", "e3", false},
      {"HostName", {}, {}, " my-host\n", "my-host", true},
      {"HostNameRepaired", {}, "\xC3", "h\xFF", "h\xEF\xBF\xBD", true},
      {"EmptyHostName", {}, {}, "", "unknown-machine", true},
      {"BlankHostName", {}, {}, "\xE3\x80\x80 ", "unknown-machine", true},
      {"NoHostName", {}, {}, {}, "unknown-machine", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "dbus-machine-id");
    fs::remove_all(tmp_.path() / "etc-machine-id");
    if (c.dbus == "<dir>") {
      fs::create_directories(tmp_.path() / "dbus-machine-id");
    } else if (c.dbus) {
      write_bytes(tmp_.path() / "dbus-machine-id", *c.dbus);
    }
    if (c.etc) write_bytes(tmp_.path() / "etc-machine-id", *c.etc);
    log_.clear();

    EXPECT_EQ(compute_machine_id(sources(c.host)), c.expected);
    EXPECT_EQ(log_.lines().size(), c.falls_back ? 1u : 0u);
  }
}

TEST_F(MachineIdTest, FallbackWarnsThatTheOldFileWillNotDecrypt) {
  compute_machine_id(sources("host"));
  // The fallback line carries the read error and warns that a file sealed under the real id will
  // not decrypt.
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{
                "cannot read this machine's id (No such file or directory); falling back to the "
                "hostname. An existing quillBOARD.cfg will not decrypt with this fallback."});
}

TEST(MachineKeyTest, KeyIsLowerHexTextAndDependsOnTheId) {
  const MachineKey a = machine_key_for("machine-a");
  // The key is 32 lowercase hex characters held as text bytes, so is_token can check it.
  const std::string text(a.begin(), a.end());
  EXPECT_TRUE(is_token(text)) << text;
  EXPECT_NE(machine_key_for("machine-b"), a);
  EXPECT_EQ(machine_key_for("machine-a"), a);
  // Two calls give the same address, so machine_id returns one stored string rather than
  // recomputing it.
  EXPECT_EQ(&machine_id(), &machine_id());
  EXPECT_EQ(machine_key(), machine_key_for(machine_id()));
}

TEST(ConfigCipherTest, OpensWhatItSealsAndNothingElse) {
  const MachineKey key = machine_key_for("m");
  ConfigNonce nonce{};
  auto bytes = seal_config("{\"a\":1}", key, nonce);
  ASSERT_TRUE(bytes.has_value());
  // {"a":1} is 7 bytes, and a sealed file is its plaintext plus 28.
  ASSERT_EQ(bytes->size(), 7u + 28u);
  EXPECT_EQ(open_config(*bytes, key), "{\"a\":1}");

  // Damaging the first nonce byte, the first ciphertext byte (offset 12) or the last tag byte must
  // each make opening fail.
  for (std::size_t i : {std::size_t{0}, std::size_t{12}, bytes->size() - 1}) {
    auto damaged = *bytes;
    damaged[i] ^= 0x40;
    EXPECT_EQ(open_config(damaged, key), std::nullopt) << "byte " << i;
  }
  // 27 bytes is one short of nonce plus tag, so it cannot open.
  EXPECT_EQ(open_config(std::span(*bytes).first(27), key), std::nullopt);
  EXPECT_EQ(open_config(*bytes, machine_key_for("n")), std::nullopt);

  // An empty plaintext still seals and opens back to the empty string.
  auto empty = seal_config("", key, nonce);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(open_config(*empty, key), "");
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

TEST(AppMachineId, IsAKeyedHashAndNeverTheMachineIdItself) {
  const std::string a = app_machine_id_for("3d1219c7c4c5404aaa1f6d2a48adfda4");
  // The result is 64 lowercase hex characters. It is the same for the same input, differs when one
  // input character changes, and never contains the machine id itself.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, app_machine_id_for("3d1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_NE(a, app_machine_id_for("3d1219c7c4c5404aaa1f6d2a48adfda5"));
  EXPECT_EQ(app_machine_id().find(machine_id()), std::string::npos);
}

}  // namespace
}  // namespace qb
