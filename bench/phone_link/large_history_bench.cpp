// Four 32 MiB texts from a phone, then the cost of small frames: an 8-byte
// Echo and a GetHistoryList through the dispatcher against a real App, with
// the config saves on the blocking pool as in the program. Prints figures.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "protocol/e2e.hpp"
#include "relay_client/phone_host.hpp"
#include "relay_client/phone_link.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace qb;
using Clock = std::chrono::steady_clock;

Key fill_key(std::uint8_t first) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main() {
  test::TempDir dir;
  test::ScopedEnv env;
  test::use_private_config(env, dir);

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
    return took;
  };

  for (int i = 0; i < 4; ++i) {
    const std::string text(std::size_t{32} << 20, static_cast<char>('a' + i));
    std::printf("text %d (32 MiB): %.0f us\n", i + 1, micros(feed(SecureOp::Text, text)));
  }
  // The first small frame may still meet the saves; the later ones show the
  // steady cost.
  for (int i = 0; i < 5; ++i) {
    std::printf("echo of 8 bytes: %.0f us\n", micros(feed(SecureOp::Echo, "12345678")));
  }
  std::printf("GetHistoryList: %.0f us\n", micros(feed(SecureOp::GetHistoryList, "")));
  const auto flush_start = Clock::now();
  app->flush_config_saves(std::chrono::minutes(5));
  std::printf("saves finished %.0f ms later\n", micros(Clock::now() - flush_start) / 1000);
  std::printf("history kept: %zu entries, %zu bytes in the newest\n", app->config().history.size(),
              app->config().history.empty() ? 0 : app->config().history.front().size());
  return 0;
}
