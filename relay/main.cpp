// quillboard-relay: the relay service that joins a quillBOARD computer and its
// phone over the internet.
#include <csignal>
#include <variant>

#include "core/fd.hpp"
#include "log.hpp"
#include "options.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
  // Started with a standard descriptor closed, the first socket would take its
  // number and log lines would go to a client.
  qb::ensure_standard_descriptors();
  // Log lines go to standard output; a reader that went away must not end
  // the relay.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = qb::relay::parse_command_line(argc, argv);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const auto& options = std::get<qb::relay::RelayOptions>(parsed);
  qb::relay::set_log_verbosity(options.verbosity);
  return qb::relay::run_relay(options);
}
