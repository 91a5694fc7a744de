// Four 32 MiB texts from a phone, then the cost of small frames: 8-byte
// Echo frames and a GetHistoryList through the dispatcher against a real
// App, with the config saves on the blocking pool as in the program.
//
// Baselines, in the same repetition: the same small frames on a fresh App
// after four 16 KiB texts, and for the large text itself opening its sealed
// frame alone (the decryption every frame pays). The history keeps whole
// texts within its 16 MiB total, so it keeps none of the 32 MiB texts (they
// are pasted, not kept) and all four 16 KiB ones: GetHistoryList and the
// saves have more to do in the baseline. Repetitions alternate which of the
// two Apps goes first.
//
//   large_history_bench [repetitions=3]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "phone/phone_host.hpp"
#include "phone/phone_link.hpp"
#include "protocol/e2e.hpp"
#include "support/bench_report.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace qb;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

Key fill_key(std::uint8_t first) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

struct Run {
  std::vector<double> text_us;  // each text frame
  std::vector<double> echo_us;  // each Echo frame, the first one meets the saves
  double history_us = 0;        // GetHistoryList
  double saves_ms = 0;          // from then until every save was written
  double open_us = 0;           // median: opening a text's frame alone
  std::size_t newest = 0;       // bytes of the newest history entry
};

Run run(std::size_t text_bytes) {
  Config c = Config::defaults();
  c.token = "0123456789abcdef0123456789abcdef";
  auto [app, commands] = App::create(std::move(c), nullptr);
  auto pastes = app->take_paste_rx();
  auto host = phone_host_for(app);
  auto [sender, frames] = make_frame_queue();
  PhoneLink link(std::move(sender));
  auto pc_keys = std::make_shared<const SessionKeys>(fill_key(1), fill_key(101));
  const SessionKeys phone(pc_keys->rx_key(), pc_keys->tx_key());
  link.e2e = E2eSession::start(pc_keys);

  const auto feed = [&](SecureOp op, const std::string& payload) {
    const Bytes frame = phone.seal(Hint::Meta, op, as_bytes(payload));
    const auto start = Clock::now();
    const auto result = handle_phone_frame(*host, link, frame);
    const auto took = Clock::now() - start;
    if (!result) std::fprintf(stderr, "frame refused: %s\n", result.error().c_str());
    return Micros(took).count();
  };

  Run r;
  std::vector<double> opens;
  for (int i = 0; i < 4; ++i) {
    const std::string text(text_bytes, static_cast<char>('a' + i));
    {
      const Bytes frame = phone.seal(Hint::Meta, SecureOp::Text, as_bytes(text));
      const auto start = Clock::now();
      const auto opened = pc_keys->open(frame);
      opens.push_back(Micros(Clock::now() - start).count());
      if (!opened) std::fprintf(stderr, "open failed\n");
    }
    r.text_us.push_back(feed(SecureOp::Text, text));
  }
  for (int i = 0; i < 5; ++i) r.echo_us.push_back(feed(SecureOp::Echo, "12345678"));
  r.history_us = feed(SecureOp::GetHistoryList, "");
  const auto flush_start = Clock::now();
  app->flush_config_saves(std::chrono::minutes(5));
  r.saves_ms = Micros(Clock::now() - flush_start).count() / 1000;
  r.open_us = bench::percentile(opens, 0.5);
  const auto history = app->config().history;
  r.newest = history.empty() ? 0 : history.front().size();
  while (pastes && pastes->try_recv()) {
  }
  while (frames.try_recv()) {
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  test::TempDir dir;
  test::ScopedEnv env;
  test::use_private_config(env, dir);

  bench::Report report("large_history_bench: small frames after four 32 MiB phone texts");
  std::vector<double> text, open, echo_first, echo_first_b, echo, echo_b, hist, hist_b, saves,
      saves_b;
  std::size_t newest = 0, newest_b = 0;
  for (int rep = 0; rep < reps; ++rep) {
    Run big, small;
    if (rep % 2 == 0) {
      big = run(std::size_t{32} << 20);
      small = run(std::size_t{16} << 10);
    } else {
      small = run(std::size_t{16} << 10);
      big = run(std::size_t{32} << 20);
    }
    text.push_back(bench::percentile(big.text_us, 0.5) / 1000);
    open.push_back(big.open_us / 1000);
    echo_first.push_back(big.echo_us.front());
    echo_first_b.push_back(small.echo_us.front());
    echo.push_back(bench::percentile({big.echo_us.begin() + 1, big.echo_us.end()}, 0.5));
    echo_b.push_back(bench::percentile({small.echo_us.begin() + 1, small.echo_us.end()}, 0.5));
    hist.push_back(big.history_us);
    hist_b.push_back(small.history_us);
    saves.push_back(big.saves_ms);
    saves_b.push_back(small.saves_ms);
    newest = big.newest;
    newest_b = small.newest;
    std::printf(
        "repetition %d: 32 MiB text %.0f ms (open alone %.0f ms), echo %.0f us (after 16 KiB "
        "texts %.0f us), GetHistoryList %.0f us (%.0f us)\n",
        rep + 1, text.back(), open.back(), echo.back(), echo_b.back(), hist.back(), hist_b.back());
    std::fflush(stdout);
  }

  report.add("32 MiB Text frame (median of 4)", "ms", text, open);
  report.add("first 8-byte Echo after the texts", "us", echo_first, echo_first_b);
  report.add("8-byte Echo, median of the next 4", "us", echo, echo_b);
  report.add("GetHistoryList", "us", hist, hist_b);
  report.add("saves done after GetHistoryList", "ms", saves, saves_b);
  report.note("Text: opening the same sealed frame alone");
  report.note("Echo, GetHistoryList, saves: a fresh App after four 16 KiB texts");
  report.print();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("newest history entry: %zu bytes (baseline %zu); peak resident %.0f MB\n", newest,
              newest_b, static_cast<double>(ru.ru_maxrss) / 1024);
  return 0;
}
