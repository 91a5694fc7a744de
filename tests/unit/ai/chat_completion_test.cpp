// The chat-completions client against a stand-in endpoint on loopback, over
// plain HTTP and over HTTPS with a CA made for the suite.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/chat_completion.hpp"
#include "ai_standin/ai_standin.hpp"
#include "config/config.hpp"
#include "core/utf8.hpp"
#include "http/http_client.hpp"
#include "phone_sim/test_pki.hpp"
#include "support/temp_env.hpp"

namespace qb::test {
namespace {

namespace ps = qb::phone_sim;
using namespace std::chrono_literals;
using Reply = AiStandin::Reply;

// Only the three AI fields are filled, and they are passed exactly as given, blanks included, so
// the client's own trimming is what the cases test. The default key and model give a usable pair
// to tests that vary only the URL.
Config ai_config(std::string base, std::string key = "sk-test-1234", std::string model = "m-1") {
  Config c;
  c.ai_base_url = std::move(base);
  c.ai_api_key = std::move(key);
  c.ai_model = std::move(model);
  return c;
}

class ChatCompletionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<ps::TestPki>(ps::make_test_pki({"localhost"}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() { pki_.reset(); }

  // Each test gets a fresh folder holding the PEM files. options_.ca_file points at the CA, so
  // HTTPS cases trust the suite's CA through the client options.
  void SetUp() override {
    pki_->write(dir_.path());
    options_.ca_file = (dir_.path() / "ca.pem").string();
    // Nothing from the surroundings may route or trust for the client.
    for (const char* name :
         {"SSL_CERT_FILE", "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      // ScopedEnv writes each of these back when the fixture is destroyed, so unsetting them here
      // does not outlast the test.
      env_.unset(name);
    }
  }

  // Static, so the one PKI built in SetUpTestSuite serves every test. It stays empty until then,
  // and TearDownTestSuite frees it.
  static std::unique_ptr<ps::TestPki> pki_;
  TempDir dir_;
  ScopedEnv env_;
  AiClientOptions options_;
};
std::unique_ptr<ps::TestPki> ChatCompletionTest::pki_;

TEST_F(ChatCompletionTest, SendsOneRequestAndReadsTheAnswer) {
  struct Case {
    const char* name;
    bool tls;
    std::string base_suffix;  // after the stand-in's origin
    std::string key;
    std::string model;
    Reply reply;
    std::string path;  // what the stand-in sees
    std::string bearer;
    std::string want;  // the answer, or the error text
    // Says whether `want` is the answer (true) or the error text (false).
    bool ok;
  };
  // At 300 bytes this is longer than the 200 characters a plain error body keeps. The "502" case
  // therefore sees the body trimmed of its blanks and then cut.
  const std::string long_body(300, 'x');
  // Traced examples: "/v1//" loses its trailing slashes and gets "/chat/completions" appended.
  // "/v1/chat/completions/" already names the endpoint and only loses its slash. " \tsk-2  " is
  // sent as "Bearer sk-2". A reasoning block and the blanks around the answer are dropped, but an
  // unclosed one stays. An error detail comes from error.message, a top-level message or an error
  // string, after the status and its reason phrase. A message that is not a string adds nothing.
  // 300 nested brackets exceed the parser's depth and count as not JSON.
  const std::vector<Case> cases = {
      {"base without slash",
       false,
       "/v1",
       "sk-1",
       "m",
       {200, AiStandin::completion("Hello")},
       "/v1/chat/completions",
       "Bearer sk-1",
       "Hello",
       true},
      {"trailing slashes removed",
       false,
       "/v1//",
       "sk-1",
       "m",
       {200, AiStandin::completion("Hi")},
       "/v1/chat/completions",
       "Bearer sk-1",
       "Hi",
       true},
      {"full endpoint used as it is",
       false,
       "/v1/chat/completions/",
       "sk-1",
       "m",
       {200, AiStandin::completion("x")},
       "/v1/chat/completions",
       "Bearer sk-1",
       "x",
       true},
      {"blanks around key and model",
       false,
       "",
       " \tsk-2  ",
       "  m  ",
       {200, AiStandin::completion("y")},
       "/chat/completions",
       "Bearer sk-2",
       "y",
       true},
      {"https with the test CA",
       true,
       "/api",
       "sk-3",
       "m",
       {200, AiStandin::completion("tls")},
       "/api/chat/completions",
       "Bearer sk-3",
       "tls",
       true},
      {"reasoning block dropped",
       false,
       "",
       "sk-9",
       "m",
       {200, AiStandin::completion(" \n<think>weighing\nthings</think>\n  The answer.  ")},
       "/chat/completions",
       "Bearer sk-9",
       "The answer.",
       true},
      {"unclosed reasoning kept whole",
       false,
       "",
       "sk-9",
       "m",
       {200, AiStandin::completion("  <think>no end ")},
       "/chat/completions",
       "Bearer sk-9",
       "<think>no end",
       true},
      {"blank content",
       false,
       "",
       "sk-9",
       "m",
       {200, AiStandin::completion(" \n\t ")},
       "/chat/completions",
       "Bearer sk-9",
       "the AI backend returned an empty answer",
       false},
      {"only a reasoning block",
       false,
       "",
       "sk-9",
       "m",
       {200, AiStandin::completion("<think>x</think>  ")},
       "/chat/completions",
       "Bearer sk-9",
       "the AI backend returned an empty answer",
       false},
      {"401 with error.message",
       false,
       "",
       "sk-9",
       "m",
       {401, R"({"error":{"message":"bad credentials","type":"auth"}})"},
       "/chat/completions",
       "Bearer sk-9",
       "the AI backend answered 401 Unauthorized: bad credentials",
       false},
      {"429 with top-level message",
       false,
       "",
       "sk-9",
       "m",
       {429, R"({"message":"slow down"})"},
       "/chat/completions",
       "Bearer sk-9",
       "the AI backend answered 429 Too Many Requests: slow down",
       false},
      {"400 with error string",
       false,
       "",
       "sk-9",
       "m",
       {400, R"({"error":"no model"})"},
       "/chat/completions",
       "Bearer sk-9",
       "the AI backend answered 400 Bad Request: no model",
       false},
      {"500 with empty body",
       false,
       "",
       "sk-9",
       "m",
       {500, ""},
       "/chat/completions",
       "Bearer sk-9",
       "the AI backend answered 500 Internal Server Error",
       false},
      {"502 plain body cut to 200",
       false,
       "",
       "sk-9",
       "m",
       {502, "  " + long_body + " "},
       "/chat/completions",
       "Bearer sk-9",
       "the AI backend answered 502 Bad Gateway: " + long_body.substr(0, 200),
       false},
      {"error.message not a string",
       false,
       "",
       "sk-9",
       "m",
       {403, R"({"error":{"message":7}})"},
       "/chat/completions",
       "Bearer sk-9",
       "the AI backend answered 403 Forbidden",
       false},
      {"key echoed by the backend is hidden",
       false,
       "",
       "sk-secret-99",
       "m",
       {401, R"({"error":{"message":"Incorrect API key provided: sk-secret-99."}})"},
       "/chat/completions",
       "Bearer sk-secret-99",
       "the AI backend answered 401 Unauthorized: Incorrect API key provided: [key hidden].",
       false},
      {"key cut through by the length limit",
       false,
       "",
       "sk-secret-99",
       "m",
       {401, R"({"error":{"message":")" + std::string(495, 'a') + R"(sk-secret-99"}})"},
       "/chat/completions",
       "Bearer sk-secret-99",
       "the AI backend answered 401 Unauthorized: " + std::string(495, 'a') + "[key ",
       false},
      {"2xx not JSON",
       false,
       "",
       "sk-9",
       "m",
       {200, "<html>oops</html>"},
       "/chat/completions",
       "Bearer sk-9",
       "the AI backend's reply is not JSON",
       false},
      {"2xx nested past the depth limit",
       false,
       "",
       "sk-9",
       "m",
       {200, std::string(300, '[') + std::string(300, ']')},
       "/chat/completions",
       "Bearer sk-9",
       "the AI backend's reply is not JSON",
       false},
      {"2xx without choices",
       false,
       "",
       "sk-9",
       "m",
       {200, R"({"choices":[]})"},
       "/chat/completions",
       "Bearer sk-9",
       "the AI backend's reply has no message content",
       false},
      {"2xx content not a string",
       false,
       "",
       "sk-9",
       "m",
       {200, R"({"choices":[{"message":{"content":null}}]})"},
       "/chat/completions",
       "Bearer sk-9",
       "the AI backend's reply has no message content",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AiStandin standin(c.tls ? pki_.get() : nullptr);
    standin.set_reply(c.reply);
    // "SYSTEM" and "user text" become the system and user messages of the request body checked
    // below.
    auto got = request_chat_completion(ai_config(standin.origin() + c.base_suffix, c.key, c.model),
                                       "SYSTEM", "user text", options_);
    // ASSERT ends this case at once on the wrong kind of outcome, and the streamed text shows
    // whichever string came back.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    // One comparison covers both kinds of result. Worked case: a message of 495 'a' followed by
    // the key becomes 495 'a' plus "[key hidden]", which is 507 characters. Cutting that to 500
    // leaves "[key ", which shows the key is hidden before the text is cut.
    EXPECT_EQ(got ? *got : got.error(), c.want);

    const auto seen = standin.requests();
    // Exactly one request even for error statuses, so the client does not retry.
    ASSERT_EQ(seen.size(), 1u);
    const auto& req = seen[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.path);
    // at() throws if the header is missing, and gtest then reports the test as failed.
    EXPECT_EQ(req.headers.at("authorization"), c.bearer);
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
    // The client sends no User-Agent header at all.
    EXPECT_FALSE(req.headers.contains("user-agent"));
    // The model is expected trimmed, so "  m  " goes out as "m". The exact string also fixes the
    // key order and the compact spacing of the JSON body.
    const std::string model(trim_unicode_whitespace(c.model));
    EXPECT_EQ(req.body, R"({"messages":[{"content":"SYSTEM","role":"system"},)"
                        R"({"content":"user text","role":"user"}],"model":")" +
                            model + R"(","stream":false})");
  }
}

// After trimming, each config lacks a usable field: an empty base, a blank key, a model that is
// only a newline, or a blank base. All four fail with the same text before any connection, as the
// empty requests() list confirms.
TEST_F(ChatCompletionTest, BlankSettingsAskNothing) {
  AiStandin standin;
  const std::string base = standin.origin();
  for (const Config& c : {ai_config(""), ai_config(base, " \t"), ai_config(base, "k", "\n"),
                          ai_config("  ", "k", "m")}) {
    auto got = request_chat_completion(c, "s", "u", options_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "AI is not set up on this PC");
  }
  EXPECT_TRUE(standin.requests().empty());
}

// options_ is shared by the blocks below, so each block changes one option for its case and sets
// it back before the next block.
TEST_F(ChatCompletionTest, FailuresOnTheWayHaveTheirOwnTexts) {
  {
    SCOPED_TRACE("no answer before the time-out");
    AiStandin standin;
    // The last field set to true, together with a 300 ms time-out, gives the case where the answer
    // does not arrive in time.
    standin.set_reply({200, AiStandin::completion("late"), {}, true});
    options_.timeout = 300ms;
    auto got = request_chat_completion(ai_config(standin.origin()), "s", "u", options_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the AI backend did not answer in time");
    // A long time-out is put back so the blocks below are not cut short.
    options_.timeout = 60s;
  }
  {
    SCOPED_TRACE("a reply over the cap");
    AiStandin standin;
    // An 8000-byte answer against a 4096-byte cap. The HTTP layer's error text follows the
    // client's prefix, and the cap is then reset from a default-built options object.
    standin.set_reply({200, AiStandin::completion(std::string(8000, 'z'))});
    options_.max_reply_bytes = 4096;
    auto got = request_chat_completion(ai_config(standin.origin()), "s", "u", options_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "cannot read the AI backend's reply: response body exceeds 4096 bytes");
    options_.max_reply_bytes = AiClientOptions{}.max_reply_bytes;
  }
  {
    SCOPED_TRACE("nobody listens");
    std::string origin;
    {
      AiStandin gone;
      origin = gone.origin();
    }
    auto got = request_chat_completion(ai_config(origin, "sk-hidden-key"), "s", "u", options_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("cannot reach the AI backend: ")) << got.error();
    EXPECT_EQ(got.error().find("sk-hidden-key"), std::string::npos);
  }
  {
    SCOPED_TRACE("a certificate the client does not trust");
    AiStandin standin(pki_.get());
    // With ca_file cleared, the suite's CA is not trusted and the handshake must fail. An empty
    // requests() list shows that the request, key included, was never sent.
    options_.ca_file.clear();
    auto got = request_chat_completion(ai_config(standin.origin()), "s", "u", options_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("cannot reach the AI backend: ")) << got.error();
    EXPECT_TRUE(standin.requests().empty()) << "nothing may be sent over an unverified link";
  }
}

TEST_F(ChatCompletionTest, ARedirectIsNotFollowedAndTheKeyStaysHome) {
  AiStandin elsewhere;
  AiStandin standin;
  standin.set_reply({307, "", {{"Location", elsewhere.origin() + "/v1/chat/completions"}}, false});
  auto got = request_chat_completion(ai_config(standin.origin() + "/v1"), "s", "u", options_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the AI backend answered 307 Temporary Redirect");
  EXPECT_EQ(standin.requests().size(), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Plain http to addresses a URL spells out; names and the local networks
// are tried in a network namespace of their own (local_network_test.cpp),
// so nothing here leaves the loopback.
TEST_F(ChatCompletionTest, TheKeyGoesInTheClearOnlyToLocalNetworks) {
  AiStandin standin;
  const std::string port = std::to_string(standin.port());
  const std::string plain_http =
      "the AI base URL may use plain http only for a server on this computer; use https so the "
      "key is not sent in the clear";
  const std::string scheme = "the AI base URL must start with https:// or http://";
  // An error that starts "cannot reach the AI backend: " comes from the URL
  // parser here: the URL never got as far as a connection.
  const std::string unparsed = "cannot reach the AI backend: ";
  struct Case {
    std::string base;
    std::string error;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port, ""},
      {"http://localhost:" + port + "/v1", ""},
      {"HTTP://127.0.0.1:" + port, ""},
      {"http://192.0.2.7:" + port + "/v1", plain_http},
      {"http://8.8.8.8/v1", plain_http},
      {"http://[2001:db8::1]/v1", plain_http},
      {"http://[::ffff:203.0.113.9]/v1", plain_http},
      {"ftp://127.0.0.1:" + port, scheme},
      {"file:///etc/passwd", unparsed},
      {"127.0.0.1:" + port + "/v1", unparsed},
      {"no scheme at all", unparsed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = request_chat_completion(ai_config(c.base, "sk-never-in-clear"), "s", "u", options_);
    EXPECT_EQ(got.has_value(), c.error.empty()) << (got ? *got : got.error());
    if (!got) {
      // Parser errors carry the parser's own wording after the prefix, so only the prefix is
      // compared.
      if (c.error == unparsed) {
        EXPECT_TRUE(got.error().starts_with(unparsed)) << got.error();
      } else {
        EXPECT_EQ(got.error(), c.error);
      }
      // No refusal text may contain the key.
      EXPECT_EQ(got.error().find("sk-never-in-clear"), std::string::npos);
    }
  }
  EXPECT_EQ(standin.requests().size(), 3u);
  // The check on its own for forms a connection here cannot show: a name
  // passes it and is judged on the address it gives.
  for (const char* url :
       {"https://api.example.com/v1/chat/completions", "https://8.8.8.8/chat/completions",
        "http://[::1]:8080/chat/completions", "http://10.0.0.5:8080/chat/completions",
        "http://172.31.255.1/chat/completions", "http://192.168.77.10:7001/v1/chat/completions",
        "http://169.254.1.1/chat/completions", "http://[fd00::5]/chat/completions",
        "http://[fe80::1%25eth0]/chat/completions", "http://models.lan/chat/completions"}) {
    // check_ai_endpoint judges the URL alone. https passes for any host. Plain http passes for
    // loopback, the private IPv4 ranges, link-local addresses, unique-local and zone-scoped IPv6,
    // and for any host name, whose resolved address is judged later.
    EXPECT_TRUE(check_ai_endpoint(url)) << url;
  }
  for (const char* url :
       {"http://[::2]:8080/chat/completions", "http://172.32.0.1/chat/completions",
        "http://100.64.0.1/chat/completions", "http://0.0.0.0/chat/completions",
        "http://[fec0::1]/chat/completions"}) {
    EXPECT_EQ(check_ai_endpoint(url).error(), plain_http) << url;
  }
  EXPECT_EQ(check_ai_endpoint("gopher://127.0.0.1/chat/completions").error(),
            "the AI base URL must start with https:// or http://");
}

// Whatever the backend writes, answers included, comes back with the key
// and any run of 8 or more of its characters hidden, hidden before it is cut.
TEST_F(ChatCompletionTest, EveryTextFromTheBackendHasTheKeyHidden) {
  // The key has 26 characters, so there are 19 different 8-character runs of it, and each one is
  // hidden wherever it appears.
  const std::string key = "sk-SECRET-0123456789abcdef";
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::string want;
  };
  // Traced examples: "CRET-012" is 8 characters from the key's middle and is hidden, while
  // "SECRET-" and "6789abc" have 7 each and stay. "0123456789" and "sk-SECRET-" are separate runs,
  // but they sit side by side and become one "[key hidden]". In "sk-SECRET-01**cdef" only the
  // first 12 characters go, and "cdef" is too short to hide. A JSON message that is not text shows
  // no detail, and escaped or percent-encoded spellings are matched after decoding.
  const std::vector<Case> cases = {
      {"an answer with the whole key",
       {200, AiStandin::completion("It works: your key is sk-SECRET-0123456789abcdef.")},
       true,
       "It works: your key is [key hidden]."},
      {"an answer with its first 12 characters",
       {200, AiStandin::completion("key sk-SECRET-01… accepted")},
       true,
       "key [key hidden]… accepted"},
      {"exactly 8 characters from its middle",
       {200, AiStandin::completion("x CRET-012 y")},
       true,
       "x [key hidden] y"},
      {"7 characters stay",
       {200, AiStandin::completion("a SECRET- b 6789abc")},
       true,
       "a SECRET- b 6789abc"},
      {"two pieces apart",
       {200, AiStandin::completion("é sk-SECRET and 6789abcdef ü")},
       true,
       "é [key hidden] and [key hidden] ü"},
      {"pieces glued out of order go as one",
       {200, AiStandin::completion("0123456789sk-SECRET-!")},
       true,
       "[key hidden]!"},
      {"the answer after a reasoning block",
       {200, AiStandin::completion("<think>sk-SECRET-0123</think> It is 3456789abc.")},
       true,
       "It is [key hidden]."},
      {"an error message with a piece",
       {401, R"({"error":{"message":"Incorrect API key provided: sk-SECRET-01**cdef"}})"},
       false,
       "the AI backend answered 401 Unauthorized: Incorrect API key provided: [key hidden]**cdef"},
      {"a plain error body with a piece",
       {500, "upstream said 56789abcdef!"},
       false,
       "the AI backend answered 500 Internal Server Error: upstream said [key hidden]!"},
      // Escaped forms of the key: a JSON body without a message text is not
      // shown at all, and every other text is read decoded too.
      {"a 401 whose message is no text, with the key escaped",
       {401,
        R"({"error":{"message":{"key":"\u0073\u006b\u002d\u0053\u0045\u0043\u0052\u0045\u0054-0123456789abcdef"}}})"},
       false,
       "the AI backend answered 401 Unauthorized"},
      {"a message text with the key escaped twice",
       {401, R"({"error":{"message":"bad key \\u0073k-SECRET-0123456789abcdef"}})"},
       false,
       "the AI backend answered 401 Unauthorized: bad key [key hidden]"},
      {"a plain error body with the key percent-encoded",
       {502, "proxy: /v1?key=sk%2DSECRET%2D0123456789abcdef failed"},
       false,
       "the AI backend answered 502 Bad Gateway: proxy: /v1?key=[key hidden] failed"},
      {"an answer with the key in JSON escapes",
       {200, AiStandin::completion("key: \\u0073\\u006b-SECRET-0123456789abcdef.")},
       true,
       "key: [key hidden]."},
      {"an answer with escapes and no key stays as it is",
       {200, AiStandin::completion("100% sure: \\u00e9 and %41")},
       true,
       "100% sure: \\u00e9 and %41"},
      {"a piece cut through by the length limit",
       {401, R"({"error":")" + std::string(495, 'a') + R"(SECRET-0123"})"},
       false,
       "the AI backend answered 401 Unauthorized: " + std::string(495, 'a') + "[key "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AiStandin standin;
    standin.set_reply(c.reply);
    auto got = request_chat_completion(ai_config(standin.origin(), key), "s", "u", options_);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    EXPECT_EQ(got ? *got : got.error(), c.want);
    // Hiding applies only to what comes back; the request still carries the full key.
    EXPECT_EQ(standin.requests().at(0).headers.at("authorization"), "Bearer " + key);
  }
  {
    SCOPED_TRACE("the dashboard's test answer");
    AiStandin standin;
    standin.set_reply({200, AiStandin::completion("OK sk-SECRET-0123")});
    // The dashboard's test answer goes through the same hiding as a normal answer.
    auto got = ai_test_answer(ai_config(standin.origin(), key), options_);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "OK [key hidden]");
  }
}

// A key shorter than 8 characters has no runs, so only whole copies are hidden, and "k1k1" becomes
// a single marker. An empty key changes nothing, and empty text stays empty.
TEST(HideKey, RunsOfTheKeyAndNothingElse) {
  // A short key has no runs: only the whole of it is hidden, wherever it
  // stands (and copies side by side go as one).
  EXPECT_EQ(hide_key("k1 and k1k1", "k1"), "[key hidden] and [key hidden]");
  EXPECT_EQ(hide_key("abcdefg", "abcdefg"), "[key hidden]");
  EXPECT_EQ(hide_key("abcdef", "abcdefg"), "abcdef");
  EXPECT_EQ(hide_key("text", ""), "text");
  EXPECT_EQ(hide_key("", "abcdefgh"), "");
  // Overlapping runs make one stretch.
  EXPECT_EQ(hide_key("--abcdefghij--", "abcdefghij"), "--[key hidden]--");
  // "bcdefghi" is an 8-character run of a 10-character key and is hidden; "bcdefgh" has only 7
  // characters and stays.
  EXPECT_EQ(hide_key("bcdefghi", "abcdefghij"), "[key hidden]");
  EXPECT_EQ(hide_key("bcdefgh", "abcdefghij"), "bcdefgh");
  // The largest answer the client reads, with no piece of the key in it,
  // comes back whole.
  std::string big(AiClientOptions{}.max_reply_bytes, 'x');
  // A letter is written at every 97th byte, e.g. at i = 97 the letter is 'a' + 19, which is 't'.
  // The text is not all one byte, and still no 8-character run of the key appears in it.
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(hide_key(big, "sk-proj-0123456789"), big);
}

// A key with a line break would end the Authorization line and start a
// header of the key's choosing; such a key is refused and nothing is sent.
TEST_F(ChatCompletionTest, AKeyAHeaderCannotHoldIsNeverSent) {
  AiStandin standin;
  // The keys hold CR LF, a lone LF, a lone CR, a tab, byte 0x01, DEL, an embedded NUL (length 4,
  // so the NUL is kept) and non-ASCII letters. The split literals stop "\x01" and "\x7f" from
  // taking the following "1" as another hex digit.
  for (const std::string& key : {std::string("abc\r\nX-Injected: yes"), std::string("sk-1\n2"),
                                 std::string("sk-1\r2"), std::string("sk\t1"),
                                 std::string("sk\x01"
                                             "1"),
                                 std::string("sk\x7f"
                                             "1"),
                                 std::string("sk\0"
                                             "1",
                                             4),
                                 std::string("sk-ключ")}) {
    SCOPED_TRACE(::testing::PrintToString(key));
    auto got = request_chat_completion(ai_config(standin.origin(), key), "s", "u", options_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kAiKeyCharactersText);
    EXPECT_EQ(ai_key_refusal(key), std::string(kAiKeyCharactersText));
  }
  EXPECT_TRUE(standin.requests().empty());
  // Blanks at the ends are trimmed away, one inside is printable.
  EXPECT_EQ(ai_key_refusal("sk-1 2"), std::nullopt);
  auto got =
      request_chat_completion(ai_config(standin.origin(), "\r\n sk-ok \n"), "s", "u", options_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(standin.requests().at(0).headers.at("authorization"), "Bearer sk-ok");
}

// The request builder refuses such a header for every caller.
TEST_F(ChatCompletionTest, TheHttpClientSendsNoHeaderThatBreaksItsLine) {
  AiStandin standin;
  // One bad header per row: CR LF, a lone LF, a NUL (length 4), DEL, a colon inside the name, and
  // an empty name. All are refused by http_request itself, before anything is sent.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"Authorization", "Bearer a\r\nX-Injected: yes"},
      {"X-A", "line\nbreak"},
      {"X-B", std::string("nul\0", 4)},
      {"X-C", "del\x7f"},
      {"X-D: e", "f"},
      {"", "empty name"},
  };
  for (const auto& header : bad) {
    SCOPED_TRACE(header.first);
    HttpRequest req;
    req.method = "POST";
    req.url = standin.origin() + "/chat/completions";
    req.headers = {header};
    auto got = http_request(req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "a request header holds a character HTTP cannot carry in a header");
  }
  HttpRequest agent;
  agent.url = standin.origin() + "/";
  agent.user_agent = "qb\r\nX-Injected: yes";
  EXPECT_FALSE(http_request(agent));
  EXPECT_TRUE(standin.requests().empty());
  HttpRequest fine;
  fine.url = standin.origin() + "/";
  // A tab and UTF-8 bytes are allowed in a header value here, although an API key with a tab or
  // non-ASCII letters is refused earlier.
  fine.headers = {{"X-Tab", "a\tb"}, {"X-Bytes", "caf\xc3\xa9"}};
  ASSERT_TRUE(http_request(fine));
  EXPECT_EQ(standin.requests().at(0).headers.at("x-tab"), "a\tb");
}

// Loopback covers all of 127/8, its v4-mapped IPv6 form, ::1 and localhost in any case. Short,
// octal and trailing-dot forms and zone-scoped addresses do not count. A local network means 10/8,
// 172.16/12, 192.168/16, 169.254/16, fe80::/10 up to febf, fc00::/7 and their mapped forms. Names,
// shared or unspecified addresses and short or zero-padded forms do not count.
TEST(ChatCompletionPieces, LoopbackHostsAndReasonPhrases) {
  for (const char* host :
       {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"", "localhost.", "a.localhost.example", "128.0.0.1", "127.1",
                           "0177.0.0.1", "::", "::2", "fe80::1%lo", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
  for (const char* ip : {"127.0.0.1", "10.0.0.1", "10.255.255.255", "172.16.0.1", "172.31.255.255",
                         "192.168.0.1", "169.254.169.254", "::1", "fe80::1", "fe80::1%eth0",
                         "febf::1", "fc00::1", "fdff::1", "::ffff:192.168.1.2"}) {
    EXPECT_TRUE(is_local_network_ip(ip)) << ip;
  }
  for (const char* ip :
       {"", "localhost", "models.lan", "8.8.8.8", "11.0.0.1", "172.15.255.255", "172.32.0.0",
        "192.169.0.1", "169.253.0.1", "100.64.0.1", "0.0.0.0", "255.255.255.255",
        "::", "2001:db8::1", "fec0::1", "fe00::1", "::ffff:8.8.8.8", "10.1", "010.0.0.1"}) {
    EXPECT_FALSE(is_local_network_ip(ip)) << ip;
  }
  EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  // 599 has no known reason phrase, so only the number is returned.
  EXPECT_EQ(status_with_reason(599), "599");
}

}  // namespace
}  // namespace qb::test
