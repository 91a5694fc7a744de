// The starter behind the phone's AiRewrite op: one rewrite at a time per
// end-to-end session, run on the blocking pool, answered through a weak
// reference to the session's keys so that an answer for a phone that has
// left (or a session that a new handshake replaced) is dropped.
#pragma once

#include "ai/chat_completion.hpp"
#include "phone/phone_link.hpp"

namespace qb {

// Takes the job and returns at once. A second request while the session's
// rewrite runs is refused at once with "an AI rewrite is already running";
// the running one is not disturbed.
void start_ai_rewrite(AiRewriteJob job, const AiClientOptions& options = {});

// The program's starter (for phone_host_for) with these options.
AiRewriteStarter make_ai_rewrite_starter(AiClientOptions options = {});

}  // namespace qb
