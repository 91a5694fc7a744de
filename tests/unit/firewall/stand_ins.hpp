// Stand-in firewall programs (firewall-cmd, ufw, pkexec) in a folder that is
// the whole PATH of the test, so the real ones are never reached. Each
// stand-in records its arguments and answers as the test told it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_env.hpp"

namespace qb::test {

struct StandInReply {
  StandInReply(int code = 0, std::string out = {}, std::string err = {})
      : code(code), out(std::move(out)), err(std::move(err)) {}
  // Records its pid, then never ends.
  static StandInReply hanging() {
    StandInReply r;
    r.hang = true;
    return r;
  }
  // Writes `out` and `err`, then that many more bytes to each.
  static StandInReply flooding(int code, std::string out, std::size_t out_bytes, std::string err,
                               std::size_t err_bytes) {
    StandInReply r(code, std::move(out), std::move(err));
    r.flood_out_bytes = out_bytes;
    r.flood_err_bytes = err_bytes;
    return r;
  }

  int code = 0;
  std::string out;
  std::string err;
  bool hang = false;
  std::size_t flood_out_bytes = 0;
  std::size_t flood_err_bytes = 0;
};

class StandIns {
 public:
  static constexpr const char* kPrograms[] = {"firewall-cmd", "ufw", "pkexec"};

  // Writes the stand-ins into `dir` and makes `dir` the PATH for the scope of `env`.
  StandIns(std::filesystem::path dir, ScopedEnv& env) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    for (const char* p : kPrograms) write_script(p);
    env.set("PATH", dir_.string());
  }

  // What `program` answers when called with exactly `args` (joined by spaces).
  // Calls nobody told it about answer exit 97 with "unexpected call".
  void answer(const std::string& program, const std::string& args, StandInReply reply) {
    replies_[program][args] = std::move(reply);
    write_script(program);
  }

  // The program is no longer there.
  void remove(const std::string& program) { std::filesystem::remove(dir_ / program); }

  // Every call so far: the program name, then its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_file(dir_ / "calls"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> call;
      std::size_t start = 0;
      for (;;) {
        std::size_t tab = line.find('\t', start);
        call.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      out.push_back(std::move(call));
    }
    return out;
  }
  void clear_calls() { std::filesystem::remove(dir_ / "calls"); }

  // The pid that a hanging stand-in recorded.
  std::optional<pid_t> hung_pid(const std::string& program) const {
    std::string text = read_file(dir_ / (program + ".pid"));
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }

 private:
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out + "'";
  }

  void write_script(const std::string& program) {
    const std::string d = quoted(dir_.string());
    std::ostringstream s;
    s << "#!/bin/sh\n"
      << "d=" << d << "\n"
      << "{ printf '%s' " << quoted(program) << "; for a in \"$@\"; do printf '\\t%s' \"$a\"; "
      << "done; printf '\\n'; } >> \"$d/calls\"\n"
      << "case \"$*\" in\n";
    int n = 0;
    if (auto it = replies_.find(program); it != replies_.end()) {
      for (const auto& [args, reply] : it->second) {
        const std::string base = program + "." + std::to_string(n++);
        write_text(dir_ / (base + ".out"), reply.out);
        write_text(dir_ / (base + ".err"), reply.err);
        s << "  " << quoted(args) << ")\n";
        if (reply.hang) {
          s << "    echo $$ > \"$d/" << program << ".pid\"\n"
            << "    exec /bin/sleep 600\n";
        }
        s << "    /bin/cat \"$d/" << base << ".out\"\n";
        if (reply.flood_out_bytes > 0)
          s << "    /usr/bin/head -c " << reply.flood_out_bytes << " /dev/zero\n";
        s << "    /bin/cat \"$d/" << base << ".err\" >&2\n";
        if (reply.flood_err_bytes > 0)
          s << "    /usr/bin/head -c " << reply.flood_err_bytes << " /dev/zero >&2\n";
        s << "    exit " << reply.code << ";;\n";
      }
    }
    s << "  *) echo 'unexpected call' >&2; exit 97;;\n"
      << "esac\n";
    const auto path = dir_ / program;
    write_text(path, s.str());
    if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
  }

  static void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }

  std::filesystem::path dir_;
  std::map<std::string, std::map<std::string, StandInReply>> replies_;
};

}  // namespace qb::test
