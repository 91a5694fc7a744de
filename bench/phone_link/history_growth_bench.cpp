// What a phone text costs as the history grows: 10 000 Text frames through
// the phone op dispatcher against a real App whose history limit is 10 000,
// so every text stays and the history grows from empty to 10 000 entries.
// The App's status has a listener (the LAN manager always listens) and the
// config saves run on the blocking pool, as in the program. The figure, for
// each batch of 2 000 texts: the process's CPU time (every thread: the
// dispatcher, the status snapshot, the saver's writes) from the batch's first
// frame until its saves are on the disk, divided by the batch's texts. A cost
// that does not grow with the history keeps the last batch within 1.5x of
// the first.
//
// Baseline, in the same repetition: opening the same sealed frames alone
// (the decryption every frame pays, the least a text can cost).
//
//   history_growth_bench [repetitions=3] [texts=10000] [batch=2000]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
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

struct Run {
  std::vector<double> batch_us;  // CPU per text in each batch
  double open_us = 0;            // CPU per text, opening the frames alone
  std::size_t kept = 0;          // history entries at the end
};

Run run(int texts, int batch) {
  Config c = Config::defaults();
  c.token = "0123456789abcdef0123456789abcdef";
  c.history_limit = static_cast<std::uint64_t>(texts);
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
  sealed.reserve(static_cast<std::size_t>(texts));
  for (int i = 0; i < texts; ++i) {
    sealed.push_back(phone.seal(Hint::Text, SecureOp::Text, as_bytes(text_of(i))));
  }
  const auto drain = [&] {
    while (status.try_recv()) {
    }
    while (pastes && pastes->try_recv()) {
    }
  };

  Run r;
  double start = cpu_us();
  for (const auto& frame : sealed) {
    if (!pc_keys->open(frame)) std::fprintf(stderr, "open failed\n");
  }
  r.open_us = (cpu_us() - start) / texts;

  for (int first = 0; first < texts; first += batch) {
    const int last = std::min(texts, first + batch);
    start = cpu_us();
    for (int i = first; i < last; ++i) {
      if (auto res = handle_phone_frame(*host, link, sealed[static_cast<std::size_t>(i)]); !res) {
        std::fprintf(stderr, "frame refused: %s\n", res.error().c_str());
      }
      drain();
    }
    app->flush_config_saves(std::chrono::minutes(5));
    r.batch_us.push_back((cpu_us() - start) / (last - first));
  }
  r.kept = app->history_size();
  drain();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int texts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
  const int batch = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2000;
  test::TempDir dir;
  test::ScopedEnv env;
  test::use_private_config(env, dir);
  set_console_threshold(kLevelCritical);

  bench::Report report("history_growth_bench: CPU per phone text as the history grows");
  std::vector<std::vector<double>> per_batch;
  std::vector<double> open, growth, ones;
  std::size_t kept = 0;
  for (int rep = 0; rep < reps; ++rep) {
    const Run r = run(texts, batch);
    if (per_batch.size() < r.batch_us.size()) per_batch.resize(r.batch_us.size());
    std::printf("repetition %d:", rep + 1);
    for (std::size_t b = 0; b < r.batch_us.size(); ++b) {
      per_batch[b].push_back(r.batch_us[b]);
      std::printf(" %.1f", r.batch_us[b]);
    }
    std::printf(" us per text (open alone %.1f)\n", r.open_us);
    std::fflush(stdout);
    open.push_back(r.open_us);
    growth.push_back(r.batch_us.back() / r.batch_us.front());
    ones.push_back(1.0);
    kept = r.kept;
  }
  for (std::size_t b = 0; b < per_batch.size(); ++b) {
    const int from = static_cast<int>(b) * batch;
    report.add("texts " + std::to_string(from + 1) + "-" +
                   std::to_string(std::min(texts, from + batch)) + ": CPU per text",
               "us", per_batch[b], open);
  }
  report.add("last batch / first batch (goal <= 1.5)", "x", growth);
  report.note("opening the same sealed frames alone (SessionKeys::open)");
  report.print();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("history entries at the end: %zu; peak resident %.0f MB\n", kept,
              static_cast<double>(ru.ru_maxrss) / 1024);
  return 0;
}
