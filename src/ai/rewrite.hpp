// The phone's rewrite request: its payload, the instruction each preset
// stands for, and the two texts sent to the chat-completions endpoint.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "ai/chat_completion.hpp"

namespace qb {

struct Config;

// The longest text (in characters) a rewrite takes.
inline constexpr std::size_t kMaxRewriteChars = 8000;

struct RewriteRequest {
  std::string preset;
  std::string lang;    // a translation target's code, for "translate"
  std::string prompt;  // the user's own instruction, for "custom"
  std::string text;    // used exactly as received
};

// Reads the JSON payload: an object with the strings preset and text, and
// optionally lang and prompt; other keys are ignored. The reader's error
// text on failure ("missing field `preset` at line 1 column 2", ...).
std::expected<RewriteRequest, std::string> parse_rewrite_request(std::string_view payload);

struct RewritePrompt {
  std::string system;
  std::string user;
};

// The two texts for a request, or the error the phone is told.
std::expected<RewritePrompt, std::string> build_rewrite_prompt(const RewriteRequest& request);

// Everything a rewrite does between the phone's payload and the answer:
// parse, check, build the texts and ask the endpoint. Blocking.
std::expected<std::string, std::string> rewrite_with_ai(const Config& settings,
                                                        std::string_view payload,
                                                        const AiClientOptions& options = {});

}  // namespace qb
