// POST /api/settings: bodies and what the server answers, then what is stored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dashboard/settings_endpoint.hpp"
#include "dashboard_harness.hpp"

namespace qb::test {
namespace {

using ojson = nlohmann::ordered_json;

ojson base_settings() {
  return ojson::parse(
      R"({"outputMode":1,"copyToClipboard":false,"beepOnPaste":false,"sendEnable":true,)"
      R"("lang":"en","newTokenWhenStart":true,"lanEnabled":false,"lanFirewallRule":true,)"
      R"("lanAutoSwitch":false,"dashboardPort":28899,"showChineseConvert":true,)"
      R"("pasteWaitForTextField":true,"startAtLogin":false,"historyLimit":50})");
}

std::string with(const std::function<void(ojson&)>& edit) {
  ojson j = base_settings();
  edit(j);
  return j.dump();
}

const std::string kJson = "application/json";
const std::string kNotSettings = "Failed to deserialize the JSON body into the target type: ";

struct BodyCase {
  std::string what;
  std::string content_type;
  std::string body;
  unsigned status;
  std::string reply;  // the whole reply, or its beginning when `prefix`
  bool prefix = false;
};

std::vector<BodyCase> body_cases() {
  const std::string valid = base_settings().dump();
  std::string exactly_2mib = valid;
  exactly_2mib.resize(kSettingsBodyLimit, ' ');
  std::vector<BodyCase> cases = {
      {"plain text", "text/plain", valid, 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", "", valid, 415, "Expected request with `Content-Type: application/json`"},
      {"json with a charset", "application/json; charset=utf-8", valid, 200, "{", true},
      {"a +json type", "application/vnd.quill+json", valid, 200, "{", true},
      {"2 MiB is read", kJson, exactly_2mib, 200, "{", true},
      {"2 MiB + 1 is too long", kJson, exactly_2mib + " ", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"not JSON", kJson, "outputMode=1", 400, "Failed to parse the request body as JSON: ", true},
      {"empty", kJson, "", 400, "Failed to parse the request body as JSON: ", true},
      {"not an object", kJson, "[]", 422,
       kNotSettings + "invalid type: sequence, expected struct Settings at line 1 column ", true},
      {"a duplicate key", kJson, R"({"lang":"en","lang":"fr"})", 422,
       kNotSettings + "duplicate field `lang` at line 1 column ", true},
      {"a float port", kJson, with([](ojson& j) { j["dashboardPort"] = 8080.5; }), 422,
       kNotSettings +
           "dashboardPort: invalid type: floating point `8080.5`, expected u16 at line 1",
       true},
      {"a port beyond u16", kJson, with([](ojson& j) { j["dashboardPort"] = 70000; }), 422,
       kNotSettings + "dashboardPort: invalid value: integer `70000`, expected u16", true},
      {"lang null", kJson, with([](ojson& j) { j["lang"] = nullptr; }), 422,
       kNotSettings + "lang: invalid type: null, expected a string", true},
      {"a language that is not a string", kJson, with([](ojson& j) {
         j["aiTranslateLangs"] = ojson::array({"en", 5});
       }),
       422, kNotSettings + "aiTranslateLangs[1]: invalid type: integer `5`, expected a string",
       true},
      {"port 1023", kJson, with([](ojson& j) { j["dashboardPort"] = 1023; }), 400,
       R"({"error":"the port must be 1024 or higher"})"},
      {"the port is checked first", kJson, with([](ojson& j) {
         j["dashboardPort"] = 80;
         j["aiTranslateLangs"] = ojson::array({"en", "ja", "ko", "fr", "de"});
       }),
       400, R"({"error":"the port must be 1024 or higher"})"},
      {"no language", kJson, with([](ojson& j) { j["aiTranslateLangs"] = ojson::array(); }), 400,
       R"({"error":"choose 1 to 3 translation languages"})"},
      {"four equal languages", kJson, with([](ojson& j) {
         j["aiTranslateLangs"] = ojson::array({"en", "en", "en", "en"});
       }),
       400, R"({"error":"choose 1 to 3 translation languages"})"},
      {"a code in capitals", kJson, with([](ojson& j) {
         j["aiTranslateLangs"] = ojson::array({"ja", "EN"});
       }),
       400, R"({"error":"unknown translation language \"EN\""})"},
      {"a code with a quote", kJson,
       with([](ojson& j) { j["aiTranslateLangs"] = ojson::array({"x\"y"}); }), 400,
       R"({"error":"unknown translation language \"x\\\"y\""})"},
      // A key that would break its header line is never stored; blanks at
      // its ends are trimmed away as it is stored.
      {"a key with a line break", kJson,
       with([](ojson& j) { j["aiApiKey"] = "abc\r\nX-Injected: yes"; }), 400,
       R"({"error":"the AI key may hold only printable ASCII characters: no line breaks, tabs )"
       R"(or other control characters"})"},
      {"a key with a control character", kJson,
       with([](ojson& j) { j["aiApiKey"] = std::string("sk-\x01") + "1"; }), 400,
       R"({"error":"the AI key may hold only printable ASCII characters: no line breaks, tabs )"
       R"(or other control characters"})"},
      {"a key with blanks around it", kJson, with([](ojson& j) { j["aiApiKey"] = " sk-fine-1\n"; }),
       200, "{", true},
      {"unknown keys are skipped", kJson, with([](ojson& j) {
         j["somethingElse"] = ojson::object({{"a", 1}});
       }),
       200, "{", true},
      // What a later version may send: only the known members are checked.
      {"a duplicate inside an unknown member", kJson, R"({"zzz":{"a":1,"a":2},)" + valid.substr(1),
       200, "{", true},
      {"an unknown key given twice", kJson, R"({"zzz":1,"zzz":[1e400],)" + valid.substr(1), 200,
       "{", true},
      {"a 30-digit number under an unknown key", kJson,
       R"({"zzz":123456789012345678901234567890,)" + valid.substr(1), 200, "{", true},
      {"too deep under an unknown key", kJson,
       R"({"zzz":)" + std::string(200, '[') + std::string(200, ']') + "," + valid.substr(1), 400,
       "Failed to parse the request body as JSON: recursion limit exceeded", true},
      {"historyLimit beyond 64 bits", kJson,
       with([](ojson& j) {
         j.erase("historyLimit");
       }).insert(1, R"("historyLimit":1)" + std::string(29, '0') + ","),
       422, kNotSettings + "number out of range at line 1 column ", true},
  };
  for (const char* key :
       {"outputMode", "copyToClipboard", "beepOnPaste", "sendEnable", "lang", "newTokenWhenStart",
        "lanEnabled", "lanFirewallRule", "lanAutoSwitch", "dashboardPort", "showChineseConvert",
        "pasteWaitForTextField", "startAtLogin", "historyLimit"}) {
    const std::string body = with([key](ojson& j) { j.erase(key); });
    cases.push_back({std::string("missing ") + key, kJson, body, 422,
                     kNotSettings + "missing field `" + key + "` at line 1 column " +
                         std::to_string(body.size())});
  }
  return cases;
}

TEST(SettingsEndpoint, BodiesAndReplies) {
  DashboardHarness server;
  for (const BodyCase& c : body_cases()) {
    SCOPED_TRACE(c.what);
    HeaderList headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    const HttpReply r = http(server.port(), "POST", "/api/settings", headers, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply);
    }
    const bool plain = c.status == 413 || c.status == 415 || c.status == 422 ||
                       (c.status == 400 && !c.reply.starts_with("{"));
    EXPECT_EQ(r.header("Content-Type"), plain ? "text/plain; charset=utf-8" : kJson);
  }
}

HttpReply post(DashboardHarness& server, const std::string& body) {
  return http(server.port(), "POST", "/api/settings", {{"Content-Type", kJson}}, body);
}

TEST(SettingsEndpoint, StoresWhatItAcceptsAndAnswersWithTheStoredSettings) {
  DashboardHarness server(DashboardOptions{}, [](Config& c) {
    c.ai_api_key = "sk-old";
    c.ai_base_url = "https://ai.example/v1";
    c.ai_translate_langs = {"ja"};
  });
  const HttpReply r = post(server, with([](ojson& j) {
                             j["outputMode"] = 7;
                             j["historyLimit"] = 100000;
                             j["aiTranslateLangs"] = ojson::array({"ko", "ko", "fr"});
                             j["aiModel"] = "  model-x \n";
                           }));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, server.app().settings().to_json());
  const Config stored = server.app().config();
  EXPECT_EQ(stored.output_mode, 7);
  EXPECT_EQ(stored.history_limit, 500u);
  EXPECT_EQ(stored.ai_translate_langs, (std::vector<std::string>{"ko", "fr"}));
  EXPECT_EQ(stored.ai_model, "model-x");
  EXPECT_EQ(stored.ai_base_url, "https://ai.example/v1") << "absent: kept";
  EXPECT_EQ(stored.ai_api_key, "sk-old") << "absent: kept";
  EXPECT_NE(r.body.find(R"("historyLimit":500)"), std::string::npos);

  // null keeps the languages; an empty key removes the key; aiApiKeySet is ignored.
  const HttpReply cleared = post(server, with([](ojson& j) {
                                   j["aiTranslateLangs"] = nullptr;
                                   j["aiApiKey"] = "";
                                   j["aiApiKeySet"] = true;
                                 }));
  ASSERT_EQ(cleared.status, 200u);
  EXPECT_NE(cleared.body.find(R"("aiApiKeySet":false)"), std::string::npos);
  EXPECT_EQ(server.app().config().ai_translate_langs, (std::vector<std::string>{"ko", "fr"}));
  EXPECT_EQ(server.app().config().ai_api_key, "");
}

TEST(SettingsEndpoint, AFailedSaveIsAnswered500) {
  DashboardHarness server;
  server.break_saves();
  const HttpReply r = post(server, base_settings().dump());
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.header("Content-Type"), kJson);
  const auto doc = nlohmann::json::parse(r.body);
  ASSERT_TRUE(doc.contains("error"));
  EXPECT_FALSE(doc["error"].get<std::string>().empty());
  EXPECT_EQ(doc.size(), 1u);
}

}  // namespace
}  // namespace qb::test
