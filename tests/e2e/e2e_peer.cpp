// The PC's side of the phone protocol for the node interoperability test.
// Reads one command per line on standard input and answers one line on
// standard output; byte strings travel as lower-case hex ("-" for empty):
//   connect <token>            -> hello <HELLO frame>   (a phone joined)
//   frame <message>            -> ok | opened <hint> <op> <payload> | error <text>
//   seal <hint> <op> <payload> -> frame <Secure frame>
//   probe <token>              -> probe <lan probe value>
//   check <id> <token> <ws> <t> -> check <h>
// A frame is decoded as the dispatcher does: class and length first, then the
// handshake for a HELLO or opening for a Secure frame.
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/crypto.hpp"
#include "protocol/e2e.hpp"
#include "protocol/frame.hpp"
#include "protocol/pairing_link.hpp"

namespace {

using qb::Bytes;

std::optional<Bytes> from_hex(const std::string& hex) {
  if (hex == "-") return Bytes{};
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    std::istringstream in(hex.substr(i, 2));
    if (!(in >> std::hex >> value)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

std::string hex_of(qb::ByteView bytes) {
  return bytes.empty() ? "-" : qb::to_hex(bytes);
}

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

struct Peer {
  std::string token;
  std::optional<qb::PendingHandshake> pending;
  std::optional<qb::E2eSession> session;

  std::string connect(const Bytes& new_token) {
    token = text_of(new_token);
    pending = qb::PendingHandshake::generate();
    session.reset();
    return "hello " + qb::to_hex(qb::hello_frame(pending->public_key()));
  }

  std::string on_frame(const Bytes& message) {
    const auto decoded = qb::decode_frame(message);
    if (!decoded) return "error " + decoded.error().display();
    if (const auto* control = std::get_if<qb::ControlFrame>(&*decoded)) {
      if (control->op != qb::ControlOp::Hello) return "ok";
      const auto peer_key = qb::parse_hello(control->fields);
      if (!peer_key) return "error " + peer_key.error().display();
      if (!pending) return "error unexpected HELLO: no handshake is in progress";
      const qb::PendingHandshake ours = std::move(*pending);
      pending.reset();
      auto keys = qb::derive_session_keys(ours, *peer_key, token);
      if (!keys) return "error " + keys.error().display();
      session = qb::E2eSession::start(std::move(*keys));
      return "ok";
    }
    const auto& secure = std::get<qb::SecureFrame>(*decoded);
    if (!session) return "error a SECURE frame arrived with no session to open it";
    const auto opened = session->keys->open(secure.frame);
    if (!opened) return "error " + opened.error().display();
    return "opened " + std::to_string(static_cast<unsigned>(opened->hint)) + " " +
           std::to_string(opened->op) + " " + hex_of(opened->payload());
  }

  std::string seal(unsigned hint, unsigned op, const Bytes& payload) {
    if (!session) return "error no session";
    return "frame " + qb::to_hex(session->keys->seal(static_cast<qb::Hint>(hint),
                                                     static_cast<qb::SecureOp>(op), payload));
  }
};

}  // namespace

int main() {
  Peer peer;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    bool bad_argument = false;
    auto hex_arg = [&](std::size_t i) -> Bytes {
      auto bytes = i < words.size() ? from_hex(words[i]) : std::nullopt;
      if (!bytes) bad_argument = true;
      return bytes.value_or(Bytes{});
    };

    std::string reply;
    if (command == "connect") {
      reply = peer.connect(hex_arg(0));
    } else if (command == "frame") {
      reply = peer.on_frame(hex_arg(0));
    } else if (command == "seal" && words.size() >= 2) {
      reply = peer.seal(std::stoul(words[0]), std::stoul(words[1]), hex_arg(2));
    } else if (command == "probe") {
      reply = "probe " + qb::lan_probe_value(text_of(hex_arg(0)));
    } else if (command == "check") {
      reply = "check " + qb::pairing_check_value(text_of(hex_arg(0)), text_of(hex_arg(1)),
                                                 text_of(hex_arg(2)), text_of(hex_arg(3)));
    } else {
      reply = "error unknown command";
    }
    if (bad_argument) reply = "error bad argument";
    std::cout << reply << std::endl;
  }
  return 0;
}
