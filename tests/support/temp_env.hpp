// Test fixtures: a private temporary folder, scoped environment values and
// whole-file reads.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace qb::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qbtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment values for a scope and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable set (or unset, with nullopt) for the scope.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
    assign(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::tzset();
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    ::tzset();  // TZ is read once per process otherwise
  }
  // Sets the value, or unsets the variable for nullopt.
  void assign(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      set(name, *value);
    } else {
      unset(name);
    }
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    ::tzset();
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The four locale variables, all unset unless a test sets them.
class LocaleEnv : public ScopedEnv {
 public:
  LocaleEnv() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unset(name);
  }
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Points the config file (and everything beside it) at `dir` and fixes the
// interface language to English, whatever the machine's locale says.
inline void use_private_config(ScopedEnv& env, const TempDir& dir) {
  env.set("XDG_CONFIG_HOME", dir.path().string());
  env.set("LANG", "en_US.UTF-8");
  env.unset("LANGUAGE");
  env.unset("LC_ALL");
  env.unset("LC_MESSAGES");
}

}  // namespace qb::test
