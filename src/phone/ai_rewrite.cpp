#include "phone/ai_rewrite.hpp"

#include <utility>

#include "ai/rewrite.hpp"
#include "core/blocking_pool.hpp"

namespace qb {

void start_ai_rewrite(AiRewriteJob job, const AiClientOptions& options) {
  // Only a weak reference outlives this call: the session's owner alone
  // decides how long its keys live.
  std::weak_ptr<const SessionKeys> keys = job.keys;
  job.keys.reset();
  if (job.running->exchange(true)) {
    deliver_ai_answer(keys, job.sender,
                      std::unexpected(std::string("an AI rewrite is already running")));
    return;
  }
  // The request is a blocking libcurl call: it runs on the blocking pool
  // rather than holding a worker of the run time for up to a minute.
  run_blocking([keys = std::move(keys), sender = std::move(job.sender),
                running = std::move(job.running), settings = std::move(job.settings),
                payload = std::move(job.payload), options]() {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto result = rewrite_with_ai(settings, text, options);
    running->store(false);
    deliver_ai_answer(keys, sender, result);
  });
}

AiRewriteStarter make_ai_rewrite_starter(AiClientOptions options) {
  return [options = std::move(options)](AiRewriteJob job) {
    start_ai_rewrite(std::move(job), options);
  };
}

}  // namespace qb
