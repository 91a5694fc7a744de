// The client of the user's chat-completions endpoint: one POST of a system
// text and a user text, one answer text back. Blocking (libcurl): run it on
// the blocking pool.
//
// The API key goes only into the Authorization header of that one request:
// no redirect is followed (so no other host ever sees it), plain http goes
// only to an address of this computer or its local networks (checked on the
// address connected to), a key HTTP cannot carry in a header is never sent,
// and every text that comes back from the backend or the network library,
// answers included, has the key and any long piece of it hidden.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

struct Config;

struct AiClientOptions {
  // Connecting up to the last byte of the answer.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // A longer reply is refused unread.
  std::size_t max_reply_bytes = std::size_t{16} * 1024 * 1024;
  // PEM file of the certificates to trust; empty: the system's store.
  std::string ca_file;
};

// A piece of the key this long, found anywhere in a text, is hidden.
inline constexpr std::size_t kKeyRunChars = 8;

// The refusal of a key (already trimmed) that is not printable ASCII.
inline constexpr std::string_view kAiKeyCharactersText =
    "the AI key may hold only printable ASCII characters: no line breaks, tabs or other control "
    "characters";

// `text` with the key, and every run of kKeyRunChars or more characters
// that also stands in the key, replaced by "[key hidden]".
std::string hide_key(std::string_view text, std::string_view key);
// The same over the text's decoded forms too (JSON escapes,
// percent-encoding): when one of them holds any of the key, that decoded
// form is returned with it hidden; otherwise hide_key(text).
std::string hide_key_decoded(std::string_view text, std::string_view key);

// Why `key` (trimmed) cannot be sent in a header, or nothing.
std::optional<std::string> ai_key_refusal(std::string_view key);

// The endpoint for a base URL (already trimmed): trailing "/" removed, then
// "/chat/completions" appended unless it is there already.
std::string chat_completions_url(std::string_view base);

// Whether the key may be sent to `url`: http or https only, and plain http
// not to an address outside the local networks (a name is judged later, on
// the address it gives). The refusal's text, or nothing.
std::expected<void, std::string> check_ai_endpoint(const std::string& url);

// The compact request body: messages (system then user), model, stream false.
std::string chat_completion_body(std::string_view model, std::string_view system,
                                 std::string_view user);

// "401 Unauthorized"; the bare number for a status without a standard phrase.
std::string status_with_reason(long status);

// What a reply with `status` and `body` (already valid UTF-8) comes to: the
// answer, or the error text, with `key` cut out of what the backend wrote.
std::expected<std::string, std::string> read_chat_completion_reply(long status,
                                                                   std::string_view body,
                                                                   std::string_view key);

// One request with the AI settings of `config` (base URL, key, model, each
// trimmed): the answer text, or an error text that never holds the key.
std::expected<std::string, std::string> request_chat_completion(
    const Config& config, std::string_view system_text, std::string_view user_text,
    const AiClientOptions& options = {});

// The dashboard's Test button: a one-word question with these settings.
std::expected<std::string, std::string> ai_test_answer(const Config& config,
                                                       const AiClientOptions& options = {});

}  // namespace qb
