/*
 * Checks the logger's shared state through a fixture that fixes the clock and provides a scratch
 * folder. Each line is stamped "[date time] LEVEL: " and goes to the console and to a dated file,
 * according to two separate thresholds. An observer receives the level and bare message of each
 * emitted line. A test installs the opened file first, then sets thresholds and logs. From then on
 * the logger itself moves to a new file when the clock's date changes. Escaping, file mode and
 * flags, whole lines under threads, and burst suppression are covered too.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/log_state.hpp"

namespace qb {
namespace {

using test::kMidnight;
using test::kSampleTime;
using test::read_file;
using test::StdoutCapture;

class LogTest : public test::LogStateTest {
 protected:
  // Opens and installs "<dir>/quillBOARD-<date>.log", as start-up does.
  std::filesystem::path install(const std::filesystem::path& folder, const std::string& date) {
    // open_log_file creates or appends to the dated file and returns its descriptor.
    // install_log_file also gets the folder, prefix and date so the logger can open the next day's
    // file itself.
    auto fd = open_log_file(folder, "quillBOARD", date);
    EXPECT_TRUE(fd.has_value()) << fd.error();
    install_log_file(*fd, folder, "quillBOARD", date);
    return folder / ("quillBOARD-" + date + ".log");
  }
};

TEST_F(LogTest, LineFormatOnConsoleAndFile) {
  fix_clock(kSampleTime);
  // "261016" only names the file; the stamp inside each line comes from the fixed clock.
  const auto file = install(dir_.path(), "261016");
  set_file_threshold(kLevelInfo);
  StdoutCapture capture;
  log_info("lan: listening on {}", 28899);
  log_critical("relay: gave up");
  const std::string expected =
      "[2026-10-16 04:46:56] INFO: lan: listening on 28899\n"
      "[2026-10-16 04:46:56] CRITICAL: relay: gave up\n";
  EXPECT_EQ(capture.stop(), expected);
  EXPECT_EQ(read_file(file), expected);
}

// Text from outside (a phone's redirect, a relay's close reason) must not be
// able to forge a line of its own or reach a terminal as control codes.
TEST_F(LogTest, ControlCharactersAreEscapedSoEveryMessageStaysOneLine) {
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"x\n[2099-01-01 00:00:00] CRITICAL: forged line",
       "x\\n[2099-01-01 00:00:00] CRITICAL: forged line"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0bell\x07"
                   "esc\x1b[31mdel\x7f",
                   21),
       "nul\\x00bell\\x07esc\\x1b[31mdel\\x7f"},
      {"nel\xc2\x85"
       "csi\xc2\x9b",
       "nel\\u0085csi\\u009b"},
      {"ls\xe2\x80\xa8"
       "ps\xe2\x80\xa9",
       "ls\\u2028ps\\u2029"},
      {"kept: \xc2\xa0\xe2\x80\xa6 \\n \xc3\xa9 \xff",
       "kept: \xc2\xa0\xe2\x80\xa6 \\n \xc3\xa9 \xff"},
      {"cut at the end \xc2", "cut at the end \xc2"},
  };
  fix_clock(kSampleTime);
  const auto file = install(dir_.path(), "261016");
  set_file_threshold(kLevelInfo);
  // The console is silenced, so only the file and escape_log_text are compared.
  set_console_threshold(0);
  std::string expected;
  for (const auto& c : cases) {
    log_info(c.message);
    expected += "[2026-10-16 04:46:56] INFO: " + c.written + "\n";
    // escape_log_text is checked directly as well, and the file must hold the same escaped text.
    EXPECT_EQ(escape_log_text(c.message), c.written);
  }
  EXPECT_EQ(read_file(file), expected);
}

TEST_F(LogTest, TimeWithoutCalendarFormFallsBackToEpochText) {
  // The largest time_t has no calendar form, so the stamp falls back to the epoch text.
  fix_clock(std::numeric_limits<std::time_t>::max());
  const auto file = install(dir_.path(), "261016");
  set_file_threshold(kLevelInfo);
  set_console_threshold(0);
  log_info("still logged");
  // No date to compare either, so the line stays in the open file.
  EXPECT_EQ(read_file(file), "[1970-01-01 00:00:00] INFO: still logged\n");
}

// Console threshold = the -v count; the file takes both levels once open.
TEST_F(LogTest, ThresholdsFollowVerboseCount) {
  struct Case {
    std::uint8_t verbose;
    bool critical_on_console;
    bool info_on_console;
  };
  // Critical is level 1 and info level 2. A level reaches the console when it is at most the -v
  // count, so 1 shows only critical and any count above 2 behaves like 2.
  const Case cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {7, true, true}};
  fix_clock(kSampleTime);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.verbose));
    // Each case starts with a fresh file in an emptied folder, so lines from an earlier case
    // cannot satisfy the file checks.
    uninstall_log_file();
    std::filesystem::remove_all(dir_.path() / "logs");
    std::filesystem::create_directory(dir_.path() / "logs");
    const auto file = install(dir_.path() / "logs", "261016");
    set_console_threshold(c.verbose);
    set_file_threshold(kLevelInfo);
    std::vector<std::pair<int, std::string>> observed;
    // The observer receives the numeric level and the message without stamp or level name.
    set_log_observer([&](std::uint8_t level, std::string_view message) {
      observed.emplace_back(level, std::string(message));
    });

    StdoutCapture capture;
    log_critical("c-line");
    log_info("i-line");
    const std::string console = capture.stop();

    EXPECT_EQ(console.find("CRITICAL: c-line") != std::string::npos, c.critical_on_console);
    EXPECT_EQ(console.find("INFO: i-line") != std::string::npos, c.info_on_console);
    const std::string in_file = read_file(file);
    EXPECT_NE(in_file.find("CRITICAL: c-line\n"), std::string::npos);
    EXPECT_NE(in_file.find("INFO: i-line\n"), std::string::npos);
    // Both lines reach the observer whatever the console threshold is.
    const std::vector<std::pair<int, std::string>> expected{{1, "c-line"}, {2, "i-line"}};
    EXPECT_EQ(observed, expected);
  }
}

TEST_F(LogTest, FileThreshold255FollowsConsoleAndObserverSeesEverything) {
  fix_clock(kSampleTime);
  const auto file = install(dir_.path(), "261016");
  // A file threshold of 255 makes the file follow the console threshold. With 1, only the critical
  // line reaches the file.
  set_console_threshold(1);  // file threshold still 255
  int observed = 0;
  set_log_observer([&](std::uint8_t, std::string_view) { ++observed; });
  StdoutCapture capture;
  log_critical("kept");
  log_info("dropped");
  capture.stop();
  EXPECT_EQ(read_file(file), "[2026-10-16 04:46:56] CRITICAL: kept\n");

  // Above both thresholds: nothing written, but the observer still hears it.
  set_console_threshold(0);
  log_critical("quiet");
  EXPECT_EQ(read_file(file), "[2026-10-16 04:46:56] CRITICAL: kept\n");
  // The observer counted kept, dropped and quiet: three calls, although only one line was written.
  EXPECT_EQ(observed, 3);
}

TEST_F(LogTest, SwitchesToNewFileAtDayChange) {
  set_console_threshold(0);
  set_file_threshold(kLevelInfo);
  // One second before kMidnight stamps 23:59:59 on the 16th, the day the installed file is named
  // for.
  fix_clock(kMidnight - 1);
  const auto first = install(dir_.path(), "261016");
  log_info("before midnight");
  fix_clock(kMidnight + 1);
  // The first line stamped on the 17th opens that day's file in the same folder, and the old file
  // gets nothing more.
  log_info("after midnight");
  log_info("same day");

  EXPECT_EQ(read_file(first), "[2026-10-16 23:59:59] INFO: before midnight\n");
  EXPECT_EQ(read_file(dir_.path() / "quillBOARD-261017.log"),
            "[2026-10-17 00:00:01] INFO: after midnight\n"
            "[2026-10-17 00:00:01] INFO: same day\n");
}

TEST_F(LogTest, FailedReopenKeepsOldFileAndRetriesNextLine) {
  set_console_threshold(0);
  set_file_threshold(kLevelInfo);
  const auto folder = dir_.path() / "logs";
  const auto moved = dir_.path() / "moved";
  std::filesystem::create_directory(folder);
  fix_clock(kMidnight - 1);
  install(folder, "261016");
  log_info("day one");

  // The open file lives on under another name; a plain file now blocks the
  // folder, so the new day's file cannot be created.
  std::filesystem::rename(folder, moved);
  { std::ofstream(folder) << "not a folder"; }
  fix_clock(kMidnight + 1);
  // The new file cannot be created, so this line goes through the still-open old descriptor into
  // the moved file. The next line tries again.
  log_info("after midnight, old file");
  EXPECT_EQ(read_file(moved / "quillBOARD-261016.log"),
            "[2026-10-16 23:59:59] INFO: day one\n"
            "[2026-10-17 00:00:01] INFO: after midnight, old file\n");

  // Once the folder is usable again the next line moves on.
  std::filesystem::remove(folder);
  std::filesystem::rename(moved, folder);
  // With the folder usable again, this line opens the 17th's file, and the old file is left as it
  // was.
  log_info("new file");
  EXPECT_EQ(read_file(folder / "quillBOARD-261017.log"), "[2026-10-17 00:00:01] INFO: new file\n");
  EXPECT_EQ(read_file(folder / "quillBOARD-261016.log"),
            "[2026-10-16 23:59:59] INFO: day one\n"
            "[2026-10-17 00:00:01] INFO: after midnight, old file\n");
}

TEST_F(LogTest, OpenLogFileAppendsWithModeAndCloseOnExec) {
  const auto path = dir_.path() / "quillBOARD-261016.log";
  // The mask is changed only around the open and restored right after: 0666 with 027 masked off
  // gives 0640.
  const mode_t old_mask = ::umask(027);
  auto fd = open_log_file(dir_.path(), "quillBOARD", "261016");
  ::umask(old_mask);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  struct stat st {};
  ASSERT_EQ(::fstat(*fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the mask
  // With close-on-exec set, a program started through exec does not inherit the log descriptor.
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*fd);

  // An existing file is appended to, never truncated.
  { std::ofstream(path) << "earlier\n"; }
  fix_clock(kSampleTime);
  set_console_threshold(0);
  set_file_threshold(kLevelInfo);
  install(dir_.path(), "261016");
  log_info("later");
  EXPECT_EQ(read_file(path), "earlier\n[2026-10-16 04:46:56] INFO: later\n");

  // A missing folder is not created; the open fails with a non-empty message.
  auto missing = open_log_file(dir_.path() / "absent", "quillBOARD", "261016");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  fix_clock(kSampleTime);
  set_console_threshold(0);
  set_file_threshold(kLevelInfo);
  const auto file = install(dir_.path(), "261016");
  // 4 threads of 200 lines make 800 lines, each over 300 bytes. Lines split or merged by
  // interleaving would fail the prefix and suffix check or change the count.
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log_info("t{} {}", t, payload);
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream in(read_file(file));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(line.starts_with("[2026-10-16 04:46:56] INFO: t") && line.ends_with(payload))
        << line.substr(0, 60);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A peer that repeats a frame must not write a line per frame: each text is
// written once per burst and its repeats once, as a count.
TEST_F(LogTest, ABurstWritesEachTextOnceAndThenItsCount) {
  std::vector<std::string> seen;
  set_log_observer([&seen](std::uint8_t, std::string_view m) { seen.emplace_back(m); });
  {
    // A burst with a one-hour window tracks at most two distinct texts. Each tracked text is
    // written on its first occurrence, and its repeats are counted. Every line of any further text
    // is counted together with the others.
    LogBurst burst(std::chrono::hours(1), 2);
    {
      LogBurstScope scope(burst);
      for (int i = 0; i < 1000; ++i) {
        log_info("a phone joined");
        // Trace: 0x07 becomes the second tracked text and 0x08 the third, so 0x08 is only counted.
        // Totals: "a phone joined" repeats 999 times here plus once in the second scope, 1000.
        // 0x07 occurs 500 times, so 499 repeats. The others are 500 lines of 0x08, the critical
        // line and the two "line" calls, 503.
        log_info("dropping a frame: unknown class 0x{:02x}", i % 2 == 0 ? 7 : 8);
      }
      log_critical("a phone joined");  // another level is another text
      log_info("line {}\nforged", 1);  // past the two texts: counted with the others
      log_info("line {}", 2);
    }
    // Lines outside any scope pass straight through, even while the burst holds counts.
    log_info("outside the scope");
    log_info("outside the scope");
    {
      LogBurstScope scope(burst);
      log_info("a phone joined");
    }
    // flush writes one summary per repeated text, then the count of other lines.
    burst.flush();
    burst.flush();  // nothing left to count
  }
  const std::vector<std::string> expected = {
      "a phone joined",
      "dropping a frame: unknown class 0x07",
      "outside the scope",
      "outside the scope",
      "a phone joined (repeated 1000 more times)",
      "dropping a frame: unknown class 0x07 (repeated 499 more times)",
      "503 more lines of other kinds were left out",
  };
  EXPECT_EQ(seen, expected);

  // A text longer than 1 KiB is shown cut in its count.
  seen.clear();
  const std::string long_text(3000, 'x');
  {
    // No explicit flush: ending the block still reports the count, with the text cut to 1024
    // characters followed by "...".
    LogBurst burst(std::chrono::hours(1));
    LogBurstScope scope(burst);
    for (int i = 0; i < 3; ++i) log_info(long_text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      long_text, std::string(1024, 'x') + "... (repeated 2 more times)"}));

  // Once its window has passed a burst ends with the next line.
  seen.clear();
  {
    // A zero-length window has passed by the second line, so that line starts a new burst and is
    // written again.
    LogBurst burst(std::chrono::milliseconds(0));
    LogBurstScope scope(burst);
    log_info("again");
    log_info("again");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"again", "again"}));
}

}  // namespace
}  // namespace qb
