// Taking the program out of an archive in a child process: the largest
// legitimate program passes, crafted archives end in a clean error, and the
// memory of the process that asked stays bounded whatever the archive says.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_env.hpp"
#include "unit/update/crafted_7z.hpp"
#include "unit/update/update_fixtures.hpp"
#include "update/update_unpack.hpp"

namespace qb {
namespace {

namespace sz = test::sevenzip;

long max_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::size_t mapped_now() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0;
  in >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct Outcome {
  bool ok = false;
  std::string text;  // the error, or the program's SHA-256
  long growth_kib = 0;
};

// Runs the unpack in a forked copy of this process under an address-space
// limit (so a reader that ran in-process could not take the machine's
// memory), and measures that copy's own peak resident size.
Outcome unpack_in_limited_fork(const std::string& archive, std::size_t headroom) {
  int fds[2];
  if (::pipe(fds) != 0) return {false, "no pipe", 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::size_t limit = mapped_now() + headroom;
    const rlimit as{limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
    const long before = max_rss_kib();
    auto r = unpack_program_in_child(archive);
    const long growth = max_rss_kib() - before;
    std::string report = std::to_string(growth) + "\n" + (r ? "ok\n" : "error\n") +
                         (r ? test::sha256_hex(*r) : r.error());
    std::size_t done = 0;
    while (done < report.size()) {
      const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome out;
  const auto first = report.find('\n');
  const auto second = report.find('\n', first + 1);
  if (!WIFEXITED(status) || first == std::string::npos || second == std::string::npos) {
    out.text = "the forked test process died: status " + std::to_string(status);
    return out;
  }
  out.growth_kib = std::stol(report.substr(0, first));
  out.ok = report.substr(first + 1, second - first - 1) == "ok";
  out.text = report.substr(second + 1);
  return out;
}

constexpr std::size_t kHeadroom = std::size_t{2} << 30;

TEST(UpdateUnpack, TheLargestLegitimateProgramPasses) {
  // A program at the cap, with the coders that cost the most memory to undo.
  test::TempDir dir;
  // (A repeated pattern keeps making the archive quick; the sizes are what count.)
  const std::string pattern = test::program_like_bytes(1 << 20, 7);
  std::string program;
  program.reserve(kMaxProgramBytes);
  while (program.size() < kMaxProgramBytes) program += pattern;
  const std::string archive =
      test::make_7z(dir.path(), {{"quillBOARD", program}}, {"-mf=BCJ2", "-mx1", "-md=16m"});
  const auto outcome = unpack_in_limited_fork(archive, kHeadroom);
  ASSERT_TRUE(outcome.ok) << outcome.text;
  EXPECT_EQ(outcome.text, test::sha256_hex(program));
  // The one copy of the program that comes back, and little else.
  EXPECT_LT(outcome.growth_kib, static_cast<long>((kMaxProgramBytes + (64u << 20)) / 1024));
}

TEST(UpdateUnpack, CraftedArchivesFailCleanlyWithBoundedMemory) {
  struct Case {
    const char* name;
    std::string archive;
    const char* error_start;
  };
  const std::string memory_text = "the archive needs more than 512 MiB of memory to unpack";
  const Case cases[] = {
      {"10 million entries", sz::many_entries(10'000'000), memory_text.c_str()},
      {"100 million entries", sz::many_entries(100'000'000), memory_text.c_str()},
      {"BCJ2 side stream of 1 GiB", sz::bcj2_huge_side_stream(), memory_text.c_str()},
      {"packed header with a 1 GiB name table", sz::huge_name_table(), memory_text.c_str()},
      {"symbolic link with a 1 GiB target", sz::symlink_huge_target(), memory_text.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.archive.size(), 1u << 20);
    const auto outcome = unpack_in_limited_fork(c.archive, kHeadroom);
    ASSERT_FALSE(outcome.ok);
    std::cout << c.name << ": " << outcome.text << " (" << outcome.growth_kib << " KiB)\n";
    EXPECT_FALSE(outcome.text.empty());
    EXPECT_TRUE(outcome.text.starts_with(c.error_start)) << outcome.text;
    EXPECT_EQ(outcome.text.find("signal"), std::string::npos) << outcome.text;
    // Whatever the archive states, the asking process grows by little.
    EXPECT_LT(outcome.growth_kib, 64 * 1024);
  }
}

}  // namespace
}  // namespace qb
