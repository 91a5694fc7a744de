// The phone's AiRewrite op with the real starter: a phone session on a real
// App, the request going to a stand-in chat-completions server on loopback,
// and the answer coming back sealed for that session (or dropped when the
// session has gone).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai_standin/ai_standin.hpp"
#include "phone/ai_rewrite.hpp"
#include "unit/phone/phone_link_fixture.hpp"

namespace qb::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFormal = R"({"preset":"formal","text":"hey, send it"})";

class AiRewriteTest : public PhoneLinkTest {
 protected:
  void SetUp() override {
    PhoneLinkTest::SetUp();
    ai_rewrite_ = make_ai_rewrite_starter();
    make_app([this](Config& c) {
      c.ai_base_url = standin_.origin() + "/v1";
      c.ai_api_key = "sk-phone-test";
      c.ai_model = "m-1";
    });
    keys_ = connect();
  }
  // A reply set to be held stays blocked until release(); releasing here lets any request still
  // held finish before the test ends.
  void TearDown() override { standin_.release(); }

  // The next frame for the phone, waiting for the AI task to send it.
  std::optional<ps::Opened> await_secure(std::chrono::milliseconds timeout = 10s) {
    // Polls every 2 ms until a frame arrives or the timeout passes. On timeout it returns nullopt,
    // so the test fails on its ASSERT instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto f = next_secure(keys_)) return f;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  AiStandin standin_;
  ps::PhoneKeys keys_;
};

TEST_F(AiRewriteTest, TheAnswerComesBackAsSetValueAndAFailureAsAiError) {
  // The completion is padded with spaces and a newline; the phone is expected to get it trimmed.
  standin_.set_reply({200, AiStandin::completion("  Could you send it, please?\n")});
  ASSERT_TRUE(send_secure(keys_, ps::op::kAiRewrite, kFormal));
  auto answer = await_secure();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->op, ps::op::kSetValue);
  EXPECT_EQ(answer->hint, ps::kHintText);
  EXPECT_EQ(answer->text(), "Could you send it, please?");

  const auto seen = standin_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with(
      "Rewrite the text in a polite, professional register."));
  EXPECT_EQ(body["messages"][1]["content"], "hey, send it");

  // The flag is down again: the next request runs, and its failure reaches
  // the phone and the log (without the key).
  standin_.set_reply({401, R"({"error":{"message":"Incorrect API key provided: sk-phone-test"}})"});
  ASSERT_TRUE(send_secure(keys_, ps::op::kAiRewrite, kFormal));
  auto error = await_secure();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->op, ps::op::kAiError);
  EXPECT_EQ(error->hint, ps::kHintMeta);
  const std::string text =
      "the AI backend answered 401 Unauthorized: Incorrect API key provided: [key hidden]";
  EXPECT_EQ(error->text(), text);
  EXPECT_TRUE(log_.has("AI rewrite failed: " + text));
  EXPECT_FALSE(log_.any_contains("sk-phone-test"));
}

TEST_F(AiRewriteTest, ARequestThatIsNotValidIsAnsweredWithoutAskingTheBackend) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"preset":"formal"})",
       "AI_REWRITE is not a valid request: missing field `text` at line 1 column 19"},
      {R"({"preset":"translate","lang":"xx","text":"a"})", "unknown translation target xx"},
      {R"({"preset":"short","text":"   "})", "there is no text to rewrite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ASSERT_TRUE(send_secure(keys_, ps::op::kAiRewrite, c.payload));
    auto error = await_secure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->op, ps::op::kAiError);
    EXPECT_EQ(error->text(), c.error);
  }
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(AiRewriteTest, ASecondRequestWhileOneRunsIsRefusedAndTheFirstStillAnswers) {
  // The fourth field holds this reply until release(), so the first rewrite is still running when
  // the second request arrives.
  standin_.set_reply({200, AiStandin::completion("first"), {}, true});
  ASSERT_TRUE(send_secure(keys_, ps::op::kAiRewrite, kFormal));
  ASSERT_TRUE(standin_.wait_requests(1));

  ASSERT_TRUE(send_secure(keys_, ps::op::kAiRewrite, kFormal));
  auto refused = await_secure();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->op, ps::op::kAiError);
  EXPECT_EQ(refused->text(), "an AI rewrite is already running");

  standin_.release();
  auto answer = await_secure();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->op, ps::op::kSetValue);
  EXPECT_EQ(answer->text(), "first");
  EXPECT_EQ(standin_.requests().size(), 1u) << "the refused request never left";
}

TEST_F(AiRewriteTest, AnAnswerForAPhoneThatHasLeftIsDropped) {
  standin_.set_reply({200, AiStandin::completion("too late"), {}, true});
  ASSERT_TRUE(send_secure(keys_, ps::op::kAiRewrite, kFormal));
  ASSERT_TRUE(standin_.wait_requests(1));

  ASSERT_TRUE(handle_control_op(*host_, *link_, ControlOp::PhoneDisconnected, {}));
  standin_.release();
  ASSERT_TRUE(log_.wait_for("dropping an AI answer: the phone it was for has gone"));
  EXPECT_FALSE(next_frame()) << "nothing is sent for a session that has gone";

  // A phone that comes back has a session of its own and can ask again.
  keys_ = connect();
  // Not held, so the new session's request is answered at once.
  standin_.set_reply({200, AiStandin::completion("welcome back")});
  ASSERT_TRUE(send_secure(keys_, ps::op::kAiRewrite, kFormal));
  auto answer = await_secure();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text(), "welcome back");
}

}  // namespace
}  // namespace qb::test
