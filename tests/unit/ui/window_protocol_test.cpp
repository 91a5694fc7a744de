// The line protocol between the program and a window's process.
#include <gtest/gtest.h>

#include <string>

#include "ui/window_protocol.hpp"

namespace qb {
namespace {

TEST(WindowLines, SplitAcrossReadsAndCapped) {
  LineReader r(16);
  r.append("ope");
  EXPECT_EQ(r.next(), std::nullopt);
  r.append("ned\nipc a b\nlo");
  EXPECT_EQ(r.next(), "opened");
  EXPECT_EQ(r.next(), "ipc a b");
  EXPECT_EQ(r.next(), std::nullopt);
  r.append("g x\n");
  EXPECT_EQ(r.next(), "log x");

  // A line at the cap (15 bytes and its line feed) passes; one byte more
  // spoils the stream for good, with or without a line feed seen.
  r.append(std::string(15, 'a') + "\n");
  EXPECT_EQ(r.next(), std::string(15, 'a'));
  EXPECT_FALSE(r.overflowed());
  r.append(std::string(16, 'b'));
  EXPECT_EQ(r.next(), std::nullopt);
  EXPECT_TRUE(r.overflowed());
  r.append("\nopened\n");
  EXPECT_EQ(r.next(), std::nullopt);
}

TEST(WindowLines, IpcLineCarriesTheMessageWholeOrNotAtAll) {
  struct Case {
    std::string uri, message;
    std::optional<std::string> line;
  };
  std::string long_uri = "http://127.0.0.1:28899/pair.html#" + std::string(2000, 'x');
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:28899/pair.html", "close",
            "ipc http://127.0.0.1:28899/pair.html close"},
           {"http://127.0.0.1:28899/pair.html", "close me now",
            "ipc http://127.0.0.1:28899/pair.html close me now"},
           {"http://127.0.0.1:28899/pair.html", "", "ipc http://127.0.0.1:28899/pair.html "},
           // Only the URI's start matters to the program: it is cut, the message never.
           {long_uri, "close", "ipc " + long_uri.substr(0, kMaxIpcUri) + " close"},
           {"http://127.0.0.1:28899/pair.html", std::string(kMaxIpcMessage, 'c'),
            "ipc http://127.0.0.1:28899/pair.html " + std::string(kMaxIpcMessage, 'c')},
           {"http://127.0.0.1:28899/pair.html", std::string(kMaxIpcMessage + 1, 'c'), std::nullopt},
           {"http://127.0.0.1:28899/pair.html", "close\n", std::nullopt},
           // A URI that could pass for two words is no page of ours.
           {"http://127.0.0.1:28899/ close", "x", "ipc  x"},
       }) {
    EXPECT_EQ(ipc_line(c.uri, c.message), c.line) << c.uri << " / " << c.message;
  }
  auto [word, rest] = split_window_line("ipc http://127.0.0.1:1/ close me");
  EXPECT_EQ(word, "ipc");
  auto [uri, message] = split_window_line(rest);
  EXPECT_EQ(uri, "http://127.0.0.1:1/");
  EXPECT_EQ(message, "close me");
}

}  // namespace
}  // namespace qb
