// The settings record's JSON form, its defaults and the interface language.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config_test_support.hpp"

namespace qb {
namespace {

using test::LocaleEnv;

// Each test in this fixture starts with LANG set to an English locale, which is why the expected
// defaults carry lang "en"; a test that needs another language reassigns it through the same env_.
class ConfigJsonTest : public ::testing::Test {
 protected:
  ConfigJsonTest() { env_.assign("LANG", "en_US.UTF-8"); }
  LocaleEnv env_;
};

// The expected text fixes the key order and the compact form, with no spaces after separators and
// empty lists written as []. Adding, renaming or reordering a field must change this string.
TEST_F(ConfigJsonTest, DefaultsAreWrittenCompactlyWithEveryKeyInOrder) {
  EXPECT_EQ(Config::defaults().to_json(),
            R"({"token":"","listen_port":28899,"lan_enabled":false,"lan_firewall_rule":true,)"
            R"("lan_auto_switch":false,"output_mode":1,"copy_to_clipboard":false,)"
            R"("keep_image_on_clipboard":false,"beep_on_paste":false,"send_enable":true,)"
            R"("lang":"en","new_token_when_start":true,"show_chinese_convert":true,)"
            R"("paste_wait_for_text_field":true,"capture_hotkey_enabled":true,"pc_clips":[],)"
            R"("start_at_login":false,"history":[],"history_limit":50,"phone_settings":"",)"
            R"("ai_base_url":"","ai_api_key":"","ai_model":"",)"
            R"("ai_translate_langs":["en","zh-Hant","zh-Hans"],"previous_token":""})");
}

TEST_F(ConfigJsonTest, EveryFieldSurvivesARoundTrip) {
  // The values sit at the edges of each type: 65535 is the largest u16 port, 255 the largest u8
  // output mode, and 18446744073709551615 the largest u64 limit. The strings carry quotes, a tab,
  // a newline, a control byte, an empty entry and non-ASCII text, all of which must survive
  // escaping.
  Config c = Config::defaults();
  c.token = "0123456789abcdef0123456789abcdef";
  c.listen_port = 65535;
  c.lan_enabled = true;
  c.lan_firewall_rule = false;
  c.lan_auto_switch = true;
  c.output_mode = 255;
  c.copy_to_clipboard = true;
  c.keep_image_on_clipboard = true;
  c.beep_on_paste = true;
  c.send_enable = false;
  c.lang = "zh-Hans";
  c.new_token_when_start = false;
  c.show_chinese_convert = false;
  c.paste_wait_for_text_field = false;
  c.capture_hotkey_enabled = false;
  c.pc_clips = {"clip \"quoted\"", "tab\there"};
  c.start_at_login = true;
  c.history = {"繁體中文", "line\nbreak", "\x01 control", ""};
  c.history_limit = 18446744073709551615ULL;
  c.phone_settings = R"({"ShowChineseConvert":true})";
  c.ai_base_url = "https://example.invalid/v1";
  c.ai_api_key = "sk-key";
  c.ai_model = "model-x";
  c.ai_translate_langs = {"ja"};
  c.previous_token = "fedcba9876543210fedcba9876543210";

  const std::string json = c.to_json();
  // Parsing the text with ordered_json and dumping it again must give back the same bytes. That
  // holds only if to_json already writes compact JSON in field order.
  EXPECT_EQ(json, nlohmann::ordered_json::parse(json).dump()) << "compact form";
  // Streaming error() into the assertion shows the read's message whenever it fails.
  auto back = Config::from_json(json);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigJsonTest, BrokenUtf8IsWrittenAsReplacementCharacters) {
  Config c = Config::defaults();
  // The lone 0xFF byte is not valid UTF-8. It comes back as the three-byte replacement sequence,
  // so writing does not fail on broken text but does not keep it either.
  c.history = {"ok\xFF"};
  const std::string json = c.to_json();
  auto back = Config::from_json(json);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->history, std::vector<std::string>{"ok\xEF\xBF\xBD"});
}

// name becomes the per-case suffix through the lambda at the end of the instantiation, json is the
// input, and error is the exact message expected.
struct BadJsonCase {
  const char* name;
  const char* json;
  const char* error;
};

class ConfigJsonErrorTest : public ConfigJsonTest,
                            public ::testing::WithParamInterface<BadJsonCase> {};

// The whole message is compared, position included, so its wording is part of the contract. For
// example, in {"token":"a","token":"b"} the second "token" covers columns 14 to 20, and the
// duplicate is reported at column 20, the end of that key.
TEST_P(ConfigJsonErrorTest, WholeReadFailsWithPositionedError) {
  auto r = Config::from_json(GetParam().json);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().error);
}

// Positions point at the last character of the offending token. In HugeFloatLimit the second 1e400
// spans columns 29 to 33. The unknown key zz, which holds the same 1e400, is skipped without
// error. Integer fields reject any float form: 1e3 reads as 1000.0, and -0 reads as -0.0. A value
// beyond 64 bits fails before its type is checked. The first bracket of a non-object gives column
// 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigJsonErrorTest,
    ::testing::Values(
        BadJsonCase{"DuplicateKey", R"({"token":"a","token":"b"})",
                    "duplicate field `token` at line 1 column 20"},
        BadJsonCase{"HugeFloatLimit", R"({"zz":1e400,"history_limit":1e400})",
                    "number out of range at line 1 column 33"},
        BadJsonCase{"NullText", R"({"lang":null})",
                    "invalid type: null, expected a string at line 1 column 12"},
        BadJsonCase{"NullBoolean", R"({"send_enable":null})",
                    "invalid type: null, expected a boolean at line 1 column 19"},
        BadJsonCase{"NumberForBoolean", R"({"lan_enabled":1})",
                    "invalid type: integer `1`, expected a boolean at line 1 column 16"},
        BadJsonCase{"TextForBoolean", R"({"send_enable":"yes"})",
                    "invalid type: string, expected a boolean at line 1 column 20"},
        BadJsonCase{"BooleanForPort", R"({"listen_port":true})",
                    "invalid type: boolean `true`, expected u16 at line 1 column 19"},
        BadJsonCase{"TextForList", R"({"history":"x"})",
                    "invalid type: string, expected a sequence at line 1 column 14"},
        BadJsonCase{"MapForList", R"({"pc_clips":{}})",
                    "invalid type: map, expected a sequence at line 1 column 12"},
        BadJsonCase{"NullInList", R"({"history":["a",null]})",
                    "invalid type: null, expected a string at line 1 column 20"},
        BadJsonCase{"FloatPort", R"({"listen_port":1.5})",
                    "invalid type: floating point `1.5`, expected u16 at line 1 column 18"},
        BadJsonCase{"ExponentLimit", R"({"history_limit":1e3})",
                    "invalid type: floating point `1000.0`, expected u64 at line 1 column 20"},
        BadJsonCase{"NegativeLimit", R"({"history_limit":-1})",
                    "invalid value: integer `-1`, expected u64 at line 1 column 19"},
        BadJsonCase{"NegativeZeroPort", R"({"listen_port":-0})",
                    "invalid type: floating point `-0.0`, expected u16 at line 1 column 17"},
        BadJsonCase{"PortOverflow", R"({"listen_port":70000})",
                    "invalid value: integer `70000`, expected u16 at line 1 column 20"},
        BadJsonCase{"OutputModeOverflow", R"({"output_mode":256})",
                    "invalid value: integer `256`, expected u8 at line 1 column 18"},
        BadJsonCase{"LimitBeyond64Bits", R"({"history_limit":18446744073709551616})",
                    "number out of range at line 1 column 37"},
        BadJsonCase{"ErrorOnSecondLine", "{\n  \"listen_port\": 70000\n}",
                    "invalid value: integer `70000`, expected u16 at line 2 column 22"},
        BadJsonCase{"StrayCharacterAfterObject", R"({"token":"a"} x)",
                    "trailing characters at line 1 column 15"},
        BadJsonCase{"NotAnObject", "[]",
                    "invalid type: sequence, expected struct Config at line 1 column 0"},
        BadJsonCase{"Truncated", R"({"token":)",
                    "syntax error while parsing value - unexpected end of input; expected '[', "
                    "'{', or a literal at line 1 column 9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigJsonTest, SyntaxErrorsDoNotQuoteTheSecretsAroundThem) {
  // Both inputs fail inside a string that holds a secret, one through the invalid escape \q and
  // one through a string never closed. The error must still give a position but must not echo the
  // text around it.
  for (const char* json : {R"({"ai_api_key":"sk-s3cret\q"})", R"({"token":"t0ken-s3cret)"}) {
    auto r = Config::from_json(json);
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_EQ(r.error().find("s3cret"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

TEST_F(ConfigJsonTest, KeysInAnyOrderUnknownKeysSkippedAbsentKeysDefaulted) {
  // Keys arrive out of order, and unknown keys hold nested values, 1e400, a 30-digit integer and
  // even a duplicated inner key. The unknown key zz also appears twice. None of this fails, unlike
  // a repeated known key such as token. Skipped keys are not kept, so writing the result drops
  // them.
  auto r = Config::from_json(
      R"({"history_limit":18446744073709551615,"unknown":{"deep":[1,{"x":null}]},)"
      R"("output_mode":255,"listen_port":65535,"token":"t","zz":null,)"
      // A later version's members keep the file readable, whatever they hold.
      R"("zzz":{"a":1,"a":2},"big":1e400,"wide":123456789012345678901234567890,"zz":1})");
  ASSERT_TRUE(r.has_value()) << r.error();
  Config expected = Config::defaults();
  expected.history_limit = 18446744073709551615ULL;
  expected.output_mode = 255;
  expected.listen_port = 65535;
  expected.token = "t";
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(r->to_json().find("unknown"), std::string::npos);
}

// Missing keys are filled from defaults computed at the moment of reading. After LANG changes to a
// Traditional Chinese locale, reading "{}" gives lang zh-Hant, so a file without lang follows the
// current environment.
TEST_F(ConfigJsonTest, AbsentKeysTakeTheDefaultsOfTheMomentOfReading) {
  auto r = Config::from_json(R"({"send_enable":false})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->lang, "en");
  EXPECT_EQ(r->ai_translate_langs, (std::vector<std::string>{"en", "zh-Hant", "zh-Hans"}));
  EXPECT_FALSE(r->send_enable);

  env_.assign("LANG", "zh_TW.Big5");
  auto again = Config::from_json("{}");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->lang, "zh-Hant");
  EXPECT_TRUE(again->send_enable);
}

TEST_F(ConfigJsonTest, DefaultsAreEqualTwiceInTheSameEnvironment) {
  // defaults() must be repeatable: in one environment, two calls have to compare equal, field for
  // field.
  EXPECT_EQ(Config::defaults(), Config::defaults());
}

// Either the Hant script or a TW, HK or MO region gives zh-Hant, as "zh-Hant-CN" and "zh-Hans-TW"
// show. Every other form starting with zh, even "zh-", gives zh-Hans. The case of the language
// part is ignored. "eng", "en@x", C, POSIX and other languages give no language.
TEST(NormalizeLocaleTest, MapsLocalesToTheThreeLanguages) {
  const struct {
    const char* input;
    std::optional<std::string> expected;
  } cases[] = {
      {"en_US.UTF-8", "en"},     {"en", "en"},
      {"EN_gb", "en"},           {"zh_TW.UTF-8", "zh-Hant"},
      {"zh_HK", "zh-Hant"},      {"zh_MO", "zh-Hant"},
      {"zh-Hant", "zh-Hant"},    {"zh-Hant-CN", "zh-Hant"},
      {"zh-Hans-TW", "zh-Hant"}, {"zh_CN.UTF-8", "zh-Hans"},
      {"zh_SG", "zh-Hans"},      {"zh", "zh-Hans"},
      {"zh-Hans", "zh-Hans"},    {"zh-Latn-CN", "zh-Hans"},
      {"zh-", "zh-Hans"},        {"de_DE", std::nullopt},
      {"C", std::nullopt},       {"POSIX", std::nullopt},
      {"eng", std::nullopt},     {"", std::nullopt},
      {"en@x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_locale(c.input), c.expected) << c.input;
  }
}

// The variables are checked in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG. An empty or
// non-UTF-8 value is passed over, but the first usable one decides alone. If it maps to no
// language, such as C, "de:en" or ":en" (whose first entry is empty), the result is the zh-Hant
// fallback rather than a later variable. That fallback is also what an all-unset environment
// gives.
TEST(DetectLanguageTest, FirstUsableLocaleVariableDecides) {
  using Opt = std::optional<std::string>;
  const struct {
    Opt language, lc_all, lc_messages, lang;
    const char* expected;
  } cases[] = {
      {{}, {}, {}, {}, "zh-Hant"},
      {":en", {}, {}, "en_US.UTF-8", "zh-Hant"},
      {"en_US:zh_TW", {}, {}, {}, "en"},
      {{}, {}, {}, "zh_TW.Big5", "zh-Hant"},
      {{}, {}, {}, "de_DE.UTF-8", "zh-Hant"},
      {{}, {}, "zh_TW@modifier", {}, "zh-Hant"},
      {"de:en", {}, {}, "en_US.UTF-8", "zh-Hant"},
      {"", "zh_CN.UTF-8", {}, "en_US", "zh-Hans"},
      {"\xFF", {}, "en_GB", {}, "en"},
      {{}, "C", "en_US", "en_US", "zh-Hant"},
  };
  for (const auto& c : cases) {
    // Each case builds its own LocaleEnv and assigns all four variables, so no case carries a
    // value over from the one before.
    LocaleEnv env;
    env.assign("LANGUAGE", c.language);
    env.assign("LC_ALL", c.lc_all);
    env.assign("LC_MESSAGES", c.lc_messages);
    env.assign("LANG", c.lang);
    EXPECT_EQ(detect_interface_language(), c.expected)
        << c.language.value_or("-") << " " << c.lc_all.value_or("-") << " "
        << c.lc_messages.value_or("-") << " " << c.lang.value_or("-");
  }
}

}  // namespace
}  // namespace qb
