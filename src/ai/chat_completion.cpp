#include "ai/chat_completion.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/fail.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "http/http_client.hpp"
#include "http/reason_phrase.hpp"

namespace qb {
namespace {

constexpr std::string_view kEndpointSuffix = "/chat/completions";
// An error body without a message is shown only in part.
constexpr std::size_t kMaxBodyChars = 200;
// A message found in an error reply is cut too: it goes into a log line and
// to the phone, and a broken backend could make it as long as the reply.
constexpr std::size_t kMaxMessageChars = 500;
constexpr std::string_view kKeyHidden = "[key hidden]";
constexpr std::string_view kPlainHttpText =
    "the AI base URL may use plain http only for a server on this computer; use https so the key "
    "is not sent in the clear";

// The first `n` characters (code points) of a valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) break;
  }
  return text.substr(0, i);
}

// The value at a JSON pointer given as its tokens (an array step takes a
// decimal index without leading zeros), or null.
const nlohmann::ordered_json* at_path(const nlohmann::ordered_json& root,
                                      std::initializer_list<std::string_view> tokens) {
  const nlohmann::ordered_json* at = &root;
  for (std::string_view token : tokens) {
    if (at->is_object()) {
      auto it = at->find(std::string(token));
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9' || index > at->size()) return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

const std::string* string_at(const nlohmann::ordered_json& root,
                             std::initializer_list<std::string_view> tokens) {
  const auto* v = at_path(root, tokens);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The key is hidden before the text is cut, so a cut through the key
// cannot leave its first characters behind.
std::string hidden_and_cut(std::string_view text, std::string_view key, std::size_t chars) {
  const std::string hidden = hide_key_decoded(text, key);
  return std::string(first_chars(hidden, chars));
}

std::string error_message(std::string_view body, std::string_view key) {
  if (auto doc = parse_strict(body)) {
    for (const auto* found : {string_at(*doc, {"error", "message"}), string_at(*doc, {"message"}),
                              string_at(*doc, {"error"})}) {
      if (found) return hidden_and_cut(*found, key, kMaxMessageChars);
    }
    // JSON without a message text: its raw form is never shown, since what
    // it holds (the key among it, perhaps escaped) is not known.
    return {};
  }
  return hidden_and_cut(trim_unicode_whitespace(body), key, kMaxBodyChars);
}

// A reasoning block ("<think>…</think>") that opens the content is not
// part of the answer.
std::string_view without_reasoning(std::string_view content) {
  constexpr std::string_view kOpen = "<think>", kClose = "</think>";
  // Trimming both ends and keeping what follows the first kept byte leaves
  // the front trimmed only.
  const std::string_view trimmed = trim_unicode_whitespace(content);
  if (!trimmed.starts_with(kOpen)) return content;
  const std::string_view rest =
      content.substr(static_cast<std::size_t>(trimmed.data() - content.data()));
  const std::size_t close = rest.find(kClose, kOpen.size());
  if (close == std::string_view::npos) return content;
  return rest.substr(close + kClose.size());
}

// Stretches [from, to) to whole UTF-8 characters, so a replacement never
// leaves half a character behind.
void widen_to_characters(std::string_view text, std::size_t& from, std::size_t& to) {
  const auto continuation = [&](std::size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  while (from > 0 && continuation(from)) --from;
  while (continuation(to)) ++to;
}

std::uint64_t window_at(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One round of the decodings a text from a backend may carry: JSON escapes
// (\uXXXX, surrogate pairs, \n and the like) and percent-encoding. What is
// not a whole escape stays as it is.
std::string decoded_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(text[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 3;
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      const char e = text[i + 1];
      if (e == 'u') {
        int cp = hex4(i + 2);
        if (cp >= 0) {
          std::size_t used = 6;
          if (cp >= 0xD800 && cp < 0xDC00 && i + 7 < text.size() && text[i + 6] == '\\' &&
              text[i + 7] == 'u') {
            const int low = hex4(i + 8);
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              used = 12;
            }
          }
          append_utf8(out, static_cast<std::uint32_t>(cp));
          i += used;
          continue;
        }
      }
      const std::string_view simple = "\"\\/bfnrt";
      const std::string_view meant = "\"\\/\b\f\n\r\t";
      if (const auto k = simple.find(e); k != std::string_view::npos) {
        out += meant[k];
        i += 2;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::string hide_key_decoded(std::string_view text, std::string_view key) {
  std::string hidden = hide_key(text, key);
  if (key.empty()) return hidden;
  // A backend may echo the key escaped (as JSON \u0073…, percent-encoded,
  // or both). When a decoded form shows any of it, the decoded form is what
  // is shown, with the key hidden there; otherwise the text stays as it is.
  std::string decoded(text);
  for (int round = 0; round < 4; ++round) {
    std::string next = decoded_once(decoded);
    if (next == decoded) break;
    decoded = std::move(next);
    std::string decoded_hidden = hide_key(to_utf8_lossy(decoded), key);
    if (decoded_hidden != to_utf8_lossy(decoded)) {
      // Decode what is left as far as it goes, then hide again.
      for (int more = round + 1; more < 4; ++more) {
        std::string further = decoded_once(decoded);
        if (further == decoded) break;
        decoded = std::move(further);
      }
      return hide_key(to_utf8_lossy(decoded), key);
    }
  }
  return hidden;
}

std::string hide_key(std::string_view text, std::string_view key) {
  if (key.empty() || text.empty()) return std::string(text);
  // Every stretch of the text that is the key, or is covered by runs of
  // kKeyRunChars characters found in the key: overlapping runs join, so a
  // longer piece of the key goes as one.
  std::vector<bool> hidden(text.size(), false);
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(at), key.size(), true);
  }
  if (key.size() >= kKeyRunChars && text.size() >= kKeyRunChars) {
    static_assert(kKeyRunChars == sizeof(std::uint64_t));
    std::unordered_set<std::uint64_t> runs;
    runs.reserve(key.size());
    for (std::size_t i = 0; i + kKeyRunChars <= key.size(); ++i) runs.insert(window_at(&key[i]));
    for (std::size_t i = 0; i + kKeyRunChars <= text.size(); ++i) {
      if (runs.contains(window_at(&text[i])))
        std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(i), kKeyRunChars, true);
    }
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!hidden[i]) {
      out += text[i++];
      continue;
    }
    std::size_t from = i, to = i;
    while (to < text.size() && hidden[to]) ++to;
    widen_to_characters(text, from, to);
    out.resize(out.size() - (i - from));
    out += kKeyHidden;
    i = to;
  }
  return out;
}

std::optional<std::string> ai_key_refusal(std::string_view key) {
  const bool printable = std::all_of(key.begin(), key.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
  if (printable) return std::nullopt;
  return std::string(kAiKeyCharactersText);
}

std::string chat_completions_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with(kEndpointSuffix)) return std::string(base);
  return fmt::format("{}{}", base, kEndpointSuffix);
}

std::expected<void, std::string> check_ai_endpoint(const std::string& url) {
  auto parts = parse_http_url(url);
  if (!parts) return fail(fmt::format("cannot reach the AI backend: {}", parts.error()));
  if (parts->scheme == "https") return {};
  if (parts->scheme != "http") return fail("the AI base URL must start with https:// or http://");
  // A name is judged on the address it gives, when the request connects.
  if (is_ip_literal(parts->host) && !is_local_network_ip(parts->host))
    return fail(std::string(kPlainHttpText));
  return {};
}

std::string chat_completion_body(std::string_view model, std::string_view system,
                                 std::string_view user) {
  // nlohmann::json keeps object keys in byte order: messages, model, stream;
  // content before role.
  nlohmann::json body = {
      {"messages", nlohmann::json::array({{{"content", system}, {"role", "system"}},
                                          {{"content", user}, {"role", "user"}}})},
      {"model", model},
      {"stream", false},
  };
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string status_with_reason(long status) {
  if (auto reason = http_reason_phrase(status)) return fmt::format("{} {}", status, *reason);
  return fmt::format("{}", status);
}

std::expected<std::string, std::string> read_chat_completion_reply(long status,
                                                                   std::string_view body,
                                                                   std::string_view key) {
  if (status < 200 || status > 299) {
    const std::string message = error_message(body, key);
    if (message.empty())
      return fail(fmt::format("the AI backend answered {}", status_with_reason(status)));
    return fail(fmt::format("the AI backend answered {}: {}", status_with_reason(status), message));
  }
  auto doc = parse_strict(body);
  if (!doc) return fail("the AI backend's reply is not JSON");
  const std::string* content = string_at(*doc, {"choices", "0", "message", "content"});
  if (!content) return fail("the AI backend's reply has no message content");
  // An answer that echoes the key would show it on the dashboard or put it
  // into the phone's text.
  const std::string_view answer = trim_unicode_whitespace(without_reasoning(*content));
  if (answer.empty()) return fail("the AI backend returned an empty answer");
  return hide_key_decoded(answer, key);
}

std::expected<std::string, std::string> request_chat_completion(const Config& config,
                                                                std::string_view system_text,
                                                                std::string_view user_text,
                                                                const AiClientOptions& options) {
  const std::string_view base = trim_unicode_whitespace(config.ai_base_url);
  const std::string_view key = trim_unicode_whitespace(config.ai_api_key);
  const std::string_view model = trim_unicode_whitespace(config.ai_model);
  if (base.empty() || key.empty() || model.empty()) return fail(std::string(kAiNotSetUpText));
  // A key stored before this check existed: it is never sent.
  if (auto refused = ai_key_refusal(key)) return fail(std::move(*refused));

  HttpRequest req;
  req.method = "POST";
  req.url = chat_completions_url(base);
  if (auto allowed = check_ai_endpoint(req.url); !allowed) return fail(allowed.error());
  const HttpUrlParts parts = *parse_http_url(req.url);
  req.bypass_proxy = is_loopback_host(parts.host);
  // Plain http goes straight to a server of this computer or its local
  // networks, judged on the address connected to.
  req.local_peers_only = parts.scheme == "http";
  req.headers = {{"Authorization", fmt::format("Bearer {}", key)},
                 {"Content-Type", "application/json"}};
  req.body = chat_completion_body(model, system_text, user_text);
  req.has_body = true;
  req.total_timeout = options.timeout;
  req.max_body = options.max_reply_bytes;
  req.ca_file = options.ca_file;
  req.follow_redirects = false;

  auto resp = http_request_detailed(req);
  if (!resp) {
    switch (resp.error().kind) {
      case HttpFailure::timed_out:
        return fail("the AI backend did not answer in time");
      case HttpFailure::body_too_large:
        return fail(fmt::format("cannot read the AI backend's reply: {}", resp.error().text));
      case HttpFailure::peer_refused:
        return fail(std::string(kPlainHttpText));
      case HttpFailure::other:
        break;
    }
    return fail(
        fmt::format("cannot reach the AI backend: {}", hide_key_decoded(resp.error().text, key)));
  }
  return read_chat_completion_reply(resp->status, to_utf8_lossy(resp->body), key);
}

std::expected<std::string, std::string> ai_test_answer(const Config& config,
                                                       const AiClientOptions& options) {
  return request_chat_completion(config, "Reply with the single word: OK", "ping", options);
}

}  // namespace qb
