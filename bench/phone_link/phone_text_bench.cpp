// The CPU one phone text costs the program: Text frames through the phone op
// dispatcher against a real App whose status has a listener (the LAN manager
// always listens), with the config saves on the blocking pool as in the
// program. The process's CPU time (every thread: the dispatcher, the status
// snapshot, the saver's writes) from the first frame until every save is on
// the disk, divided by the number of texts.
//
// Baseline, in the same repetition: opening the same sealed frames alone
// (the decryption every frame pays, the least a text can cost).
//
// Two ways of sending: a burst (as fast as the dispatcher takes them) and
// paced (one text every 20 ms, a quick typist). The history holds 50 texts of
// 100 bytes (the default limit) before each run.
//
//   phone_text_bench [repetitions=3] [burst texts=2000] [paced texts=150]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/log.hpp"
#include "phone/phone_host.hpp"
#include "phone/phone_link.hpp"
#include "protocol/e2e.hpp"
#include "support/bench_report.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace qb;
using Clock = std::chrono::steady_clock;

Key fill_key(std::uint8_t first) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

double cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

std::string text_of(int i) {
  std::string t = "a text from the phone, number " + std::to_string(i) + ": ";
  t.resize(100, 'x');
  return t;
}

struct Cost {
  double ours_us = 0;  // CPU per text, the whole process
  double open_us = 0;  // CPU per text, opening the frames alone
};

Cost run(int texts, std::chrono::milliseconds pace) {
  Config c = Config::defaults();
  c.token = "0123456789abcdef0123456789abcdef";
  for (int i = 0; i < 50; ++i) c.history.push_back(text_of(100000 + i));
  auto [app, commands] = App::create(std::move(c), nullptr);
  auto status = app->status_tx.subscribe();
  auto pastes = app->take_paste_rx();
  auto host = phone_host_for(app);
  auto [sender, frames] = make_frame_queue();
  PhoneLink link(std::move(sender));
  auto pc_keys = std::make_shared<const SessionKeys>(fill_key(1), fill_key(101));
  const SessionKeys phone(pc_keys->rx_key(), pc_keys->tx_key());
  link.e2e = E2eSession::start(pc_keys);

  std::vector<Bytes> sealed;
  for (int i = 0; i < texts; ++i) {
    sealed.push_back(phone.seal(Hint::Text, SecureOp::Text, as_bytes(text_of(i))));
  }
  const auto drain = [&] {
    while (status.try_recv()) {
    }
    while (pastes && pastes->try_recv()) {
    }
  };

  Cost cost;
  double start = cpu_us();
  for (const auto& frame : sealed) {
    if (!pc_keys->open(frame)) std::fprintf(stderr, "open failed\n");
    if (pace.count() > 0) std::this_thread::sleep_for(pace);
  }
  cost.open_us = (cpu_us() - start) / texts;

  start = cpu_us();
  auto next = Clock::now();
  for (const auto& frame : sealed) {
    if (auto r = handle_phone_frame(*host, link, frame); !r) {
      std::fprintf(stderr, "frame refused: %s\n", r.error().c_str());
    }
    drain();
    if (pace.count() > 0) {
      next += pace;
      std::this_thread::sleep_until(next);
    }
  }
  app->flush_config_saves(std::chrono::minutes(5));
  cost.ours_us = (cpu_us() - start) / texts;
  drain();
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int burst = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  const int paced = argc > 3 ? std::max(1, std::atoi(argv[3])) : 150;
  test::TempDir dir;
  test::ScopedEnv env;
  test::use_private_config(env, dir);
  set_console_threshold(kLevelCritical);

  bench::Report report("phone_text_bench: CPU per phone text, the whole process");
  std::vector<double> burst_ours, burst_open, paced_ours, paced_open;
  for (int rep = 0; rep < reps; ++rep) {
    const Cost b = run(burst, std::chrono::milliseconds(0));
    const Cost p = run(paced, std::chrono::milliseconds(20));
    burst_ours.push_back(b.ours_us);
    burst_open.push_back(b.open_us);
    paced_ours.push_back(p.ours_us);
    paced_open.push_back(p.open_us);
    std::printf("repetition %d: burst %.1f us per text (open alone %.1f), paced %.1f us (%.1f)\n",
                rep + 1, b.ours_us, b.open_us, p.ours_us, p.open_us);
    std::fflush(stdout);
  }
  report.add("burst of texts: CPU per text", "us", burst_ours, burst_open);
  report.add("a text every 20 ms: CPU per text", "us", paced_ours, paced_open);
  report.note("opening the same sealed frames alone (SessionKeys::open)");
  report.print();
  return 0;
}
