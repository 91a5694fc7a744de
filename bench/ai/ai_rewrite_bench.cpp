// AI op overhead: a phone's AiRewrite handed to the dispatcher on a real App,
// the request sent to a stand-in chat-completions server on loopback that
// answers at once, and the sealed SetValue frame taken off the socket's
// queue. The stand-in's own time (accept to the last byte of its reply) is
// taken off each round, leaving what the program adds: the dispatcher, the
// request parse, the blocking-pool hop, the HTTP client with its connection,
// the reply parse and the sealing. A bare HTTP client POST to the same
// stand-in, also less the stand-in's time, is printed beside it as the floor.
//
//   ai_rewrite_bench [rounds=500]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ai/chat_completion.hpp"
#include "ai_standin/ai_standin.hpp"
#include "app/app.hpp"
#include "core/log.hpp"
#include "http/http_client.hpp"
#include "phone/ai_rewrite.hpp"
#include "phone/phone_host.hpp"
#include "phone/phone_link.hpp"
#include "phone_sim/phone_crypto.hpp"
#include "support/bench_report.hpp"
#include "support/temp_env.hpp"

namespace {

namespace ps = qb::phone_sim;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ai_rewrite_bench: %s\n", what);
  std::exit(1);
}

qb::Bytes wait_frame(qb::FrameQueueReceiver& frames) {
  for (;;) {
    if (auto f = frames.try_recv()) return std::move(*f);
    std::this_thread::yield();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int warmup = 50;
  qb::test::TempDir dir;
  qb::test::ScopedEnv env;
  qb::test::use_private_config(env, dir);
  qb::set_console_threshold(0);

  qb::test::AiStandin standin;
  standin.set_reply({200, qb::test::AiStandin::completion("Could you send it, please?")});

  qb::Config config = qb::Config::defaults();
  config.token = std::string(kToken);
  config.ai_base_url = standin.origin() + "/v1";
  config.ai_api_key = "sk-bench";
  config.ai_model = "m";
  auto [app, commands] = qb::App::create(config, nullptr);
  auto host = qb::phone_host_for(app, qb::make_ai_rewrite_starter());
  auto [sender, frames] = qb::make_frame_queue();
  qb::PhoneLink link(sender);

  // The handshake, from the phone's side.
  if (!qb::handle_control_op(*host, link, qb::ControlOp::PhoneConnected, {})) fail("connect");
  ps::PhoneHandshake phone;
  auto keys = phone.complete(wait_frame(frames), kToken);
  if (!keys) fail("handshake");
  if (!qb::handle_phone_frame(*host, link, phone.hello_frame())) fail("hello");
  wait_frame(frames);  // SetSendEnable

  // The baseline: the same request with the bare HTTP client.
  qb::HttpRequest req;
  req.method = "POST";
  req.url = standin.origin() + "/v1/chat/completions";
  req.headers = {{"Authorization", "Bearer sk-bench"}, {"Content-Type", "application/json"}};
  req.body = qb::chat_completion_body("m", "system text", "hey, send it");
  req.bypass_proxy = true;

  qb::bench::Report report("ai_rewrite_bench: a phone's AiRewrite against a stand-in endpoint");
  const std::string payload = R"({"preset":"formal","text":"hey, send it"})";
  std::vector<double> total50, total99, bare50, bare99, over50, over99, floor50, own50;
  for (int rep = 0; rep < reps; ++rep) {
    std::vector<double> total, own, overhead, bare, bare_less;
    // Ours and bare take turns round by round, so both meet the same load.
    for (int i = 0; i < warmup + rounds; ++i) {
      const auto frame = ps::seal(*keys, ps::kHintMeta, ps::op::kAiRewrite, ps::view(payload));
      const auto t0 = Clock::now();
      if (!qb::handle_phone_frame(*host, link, frame)) fail("AiRewrite");
      const auto answer = wait_frame(frames);
      const auto t1 = Clock::now();
      auto opened = ps::open(*keys, answer);
      if (!opened || opened->op != ps::op::kSetValue) fail("no SetValue");
      // The task clears its flag before it answers, and the stand-in notes
      // its time before the client has read the reply: both are in by now.
      const auto service = standin.service_times().back();

      const auto b0 = Clock::now();
      if (!qb::http_request(req)) fail("bare request");
      const auto b1 = Clock::now();
      const auto bare_service = standin.service_times().back();
      if (i < warmup) continue;
      total.push_back(Micros(t1 - t0).count());
      own.push_back(Micros(service).count());
      overhead.push_back(Micros(t1 - t0 - service).count());
      bare.push_back(Micros(b1 - b0).count());
      bare_less.push_back(Micros(b1 - b0 - bare_service).count());
    }
    total50.push_back(qb::bench::percentile(total, 0.5));
    total99.push_back(qb::bench::percentile(total, 0.99));
    bare50.push_back(qb::bench::percentile(bare, 0.5));
    bare99.push_back(qb::bench::percentile(bare, 0.99));
    over50.push_back(qb::bench::percentile(overhead, 0.5));
    over99.push_back(qb::bench::percentile(overhead, 0.99));
    floor50.push_back(qb::bench::percentile(bare_less, 0.5));
    own50.push_back(qb::bench::percentile(own, 0.5));
    std::printf(
        "repetition %d (%d rounds after %d warm-up): AiRewrite -> SetValue p50 %.1f us, bare "
        "POST p50 %.1f us, overhead p50 %.1f us\n",
        rep + 1, rounds, warmup, total50.back(), bare50.back(), over50.back());
    std::fflush(stdout);
  }
  report.add("AiRewrite -> SetValue, p50", "us", total50, bare50);
  report.add("AiRewrite -> SetValue, p99", "us", total99, bare99);
  report.add("overhead (total - stand-in), p50", "us", over50, floor50);
  report.add("overhead (total - stand-in), p99", "us", over99);
  report.add("stand-in's own time, p50", "us", own50);
  report.note("the same POST to the same stand-in through http_request alone, in turns");
  report.note("overhead rows: the bare POST less the stand-in's time");
  report.print();
  return 0;
}
