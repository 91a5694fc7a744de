/*
 * Tests the log file setup in two parts. The first is pruning, which deletes the app's own old log
 * files by their modification time. The second is setup_file_log, which creates the log folder
 * with private permissions and makes the day's file the log target. Tests that write log lines
 * call fix_clock first, and their expected file name and line prefixes depend on that fixed time.
 * A failed setup must leave any earlier target in place.
 */
#include "main/log_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/log_state.hpp"

namespace qb {
namespace {

using test::kSampleTime;
using test::read_file;

// Sets the entry's own modification time (a link's, not its target's).
void set_mtime(const std::filesystem::path& path, std::time_t when) {
  // Both access and modification times are set. AT_SYMLINK_NOFOLLOW gives a link its own time,
  // which the link case relies on.
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class LogSetupTest : public test::LogStateTest {};

// Only names that start with the app's prefix and end in .log are candidates, and only when
// strictly older than kLogMaxAgeSeconds. An age of exactly the limit stays and one second more
// goes. Future times, other prefixes, other extensions and folders survive.
TEST_F(LogSetupTest, PrunesOnlyOwnLogFilesOlderThanFourteenDays) {
  constexpr std::time_t kNow = kSampleTime;
  enum Kind { kFile, kFolder, kLink };
  struct Case {
    const char* name;
    Kind kind;
    std::time_t age;  // seconds before now; negative = in the future
    bool kept;
  };
  const Case cases[] = {
      {"quillBOARD-250101.log", kFile, kLogMaxAgeSeconds + 1, false},
      {"quillBOARD-250102.log", kFile, kLogMaxAgeSeconds, true},  // exactly 14 days
      {"quillBOARD-261015.log", kFile, 86'400, true},
      {"quillBOARD-270101.log", kFile, -1'000, true},
      {"other-250101.log", kFile, kLogMaxAgeSeconds * 10, true},
      {"quillBOARD-250101.txt", kFile, kLogMaxAgeSeconds * 10, true},
      {"quillBOARD-folder.log", kFolder, kLogMaxAgeSeconds * 10, true},  // deletion fails
      // The link's own time counts: an old link goes, its fresh target stays.
      {"quillBOARD-link.log", kLink, kLogMaxAgeSeconds * 10, false},
  };
  const auto folder = dir_.path();
  const auto target = dir_.path() / "target.txt";
  { std::ofstream(target) << "x"; }
  // The target is fresh, so pruning that followed the link would keep it. The link being removed
  // shows that its own old time was used.
  set_mtime(target, kNow);
  for (const auto& c : cases) {
    const auto path = folder / c.name;
    if (c.kind == kFile) {
      std::ofstream(path) << "x";
    } else if (c.kind == kFolder) {
      std::filesystem::create_directory(path);
      std::ofstream(path / "inside") << "x";
    } else {
      std::filesystem::create_symlink(target, path);
    }
    set_mtime(path, kNow - c.age);
  }

  prune_old_logs(folder, kNow);

  for (const auto& c : cases) {
    // symlink_status reports a removed link as gone even though its target still exists.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(folder / c.name)), c.kept)
        << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(target));
}

// Pruning a folder that does not exist must neither fail nor create the folder.
TEST_F(LogSetupTest, PruneIgnoresMissingFolder) {
  prune_old_logs(dir_.path() / "absent", kSampleTime);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "absent"));
}

TEST_F(LogSetupTest, SetupCreatesPrivateFoldersAndOpensTodaysFile) {
  fix_clock(kSampleTime);
  set_console_threshold(0);
  const auto folder = dir_.path() / "config" / "quillBOARD" / "logs";
  // The umask is cleared around the setup so that the 0700 check sees the mode the code asks for,
  // not one narrowed by the process umask. It is restored right after.
  const mode_t old_mask = ::umask(0);
  const bool ok = setup_file_log(folder);
  ::umask(old_mask);
  ASSERT_TRUE(ok);
  // Every missing level of the path must be created private to its owner, not only the last one.
  for (const auto& made : {dir_.path() / "config", dir_.path() / "config" / "quillBOARD", folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  // File threshold is INFO now, although the console shows nothing.
  log_info("---- started");
  log_critical("boom");
  EXPECT_EQ(read_file(folder / "quillBOARD-261016.log"),
            "[2026-10-16 04:46:56] INFO: ---- started\n"
            "[2026-10-16 04:46:56] CRITICAL: boom\n");

  // A second start on the same day appends to the existing folder and file.
  uninstall_log_file();
  // After uninstall_log_file, a second setup must reopen the same day's file without replacing it.
  // The check only looks for the new line, since the earlier lines stay ahead of it.
  ASSERT_TRUE(setup_file_log(folder));
  log_info("again");
  EXPECT_NE(read_file(folder / "quillBOARD-261016.log").find("INFO: again\n"), std::string::npos);
}

TEST_F(LogSetupTest, SetupFailsWithoutInstallingWhenFolderCannotBeMade) {
  fix_clock(kSampleTime);
  set_console_threshold(0);
  // A file log already in place must survive the failed attempts untouched.
  const auto earlier = dir_.path() / "earlier";
  std::filesystem::create_directory(earlier);
  ASSERT_TRUE(setup_file_log(earlier));

  { std::ofstream(dir_.path() / "logs") << "a file in the way"; }
  const std::filesystem::path blocked[] = {dir_.path() / "logs", dir_.path() / "logs" / "deeper"};
  for (const auto& folder : blocked) {
    SCOPED_TRACE(folder.string());
    EXPECT_FALSE(setup_file_log(folder));
  }
  EXPECT_EQ(read_file(dir_.path() / "logs"), "a file in the way");
  log_info("still here");
  EXPECT_EQ(read_file(earlier / "quillBOARD-261016.log"),
            "[2026-10-16 04:46:56] INFO: still here\n");
}

}  // namespace
}  // namespace qb
