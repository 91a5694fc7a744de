// Where the config file lives, its encryption under a key bound to this
// machine, loading and saving it, moving it from the old place beside the
// program, and the device-token rules applied at start-up.
//
// File layout: 12-byte nonce, the compact JSON of Config encrypted with
// AES-256-GCM, 16-byte tag; no header. The key is the 32 lower-case hex
// characters of MD5(label || machine_id), taken as bytes.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace qb {

inline constexpr std::string_view kConfigFileName = "quillBOARD.cfg";
// The history's own file beside the config file, sealed the same way: a
// text from the phone rewrites it, not the settings.
inline constexpr std::string_view kHistoryFileName = "quillBOARD.history";
inline constexpr std::size_t kConfigNonceSize = 12;
inline constexpr std::size_t kConfigTagSize = 16;

// XDG_CONFIG_HOME when set, non-empty and absolute; else HOME/.config (HOME
// as it is, even empty or relative); else none.
std::optional<std::filesystem::path> config_base_dir();
// config_base_dir()/quillBOARD/quillBOARD.cfg, or legacy_config_path() when
// there is no base directory.
std::filesystem::path config_file_path();
// quillBOARD.cfg in the directory of the running executable, or the relative
// "quillBOARD.cfg" when that directory is unknown.
std::filesystem::path legacy_config_path();
// legacy_config_path() when config_base_dir() is known, else nothing.
std::vector<std::filesystem::path> legacy_config_candidates();

// Where machine_id() looks, in order.
struct MachineIdSources {
  std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
  std::filesystem::path etc_machine_id = "/etc/machine-id";
  // The raw host name (uname's node name); nothing when it cannot be had.
  std::function<std::optional<std::string>()> host_name;  // empty: uname()
};

// The first readable UTF-8 id file, trimmed (even to nothing); else the host
// name, repaired to UTF-8 and trimmed, with an INFO line warning that an
// existing config will not decrypt; else "unknown-machine".
std::string compute_machine_id(const MachineIdSources& sources);

// compute_machine_id() of the standard sources, computed once per process.
const std::string& machine_id();

using MachineKey = std::array<unsigned char, 32>;
using ConfigNonce = std::array<unsigned char, kConfigNonceSize>;

// The key for the given machine id; machine_key() is the key for this one.
MachineKey machine_key_for(std::string_view id);
MachineKey machine_key();

// The file bytes for `plaintext`: nonce, ciphertext, tag. Fails with
// "config encryption failed".
std::expected<std::vector<unsigned char>, std::string> seal_config(std::string_view plaintext,
                                                                   const MachineKey& key,
                                                                   const ConfigNonce& nonce);
// The plaintext of file bytes, or nothing when they are too short or the tag
// does not verify.
std::optional<std::string> open_config(std::span<const unsigned char> file_bytes,
                                       const MachineKey& key);

// "<dir of path>/quillBOARD.cfg.unreadable-<unix seconds now>".
std::filesystem::path set_aside_unreadable_config(const std::filesystem::path& path);
// The same for another file name.
std::filesystem::path set_aside_unreadable_file(const std::filesystem::path& path,
                                                std::string_view file_name);

// Config::to_json without the "history" key: what the config file holds, the
// history having a file of its own. With `history_list` (a JSON list), the
// key is written last with that text.
std::string config_json_without_history(const Config& config,
                                        const std::string* history_list = nullptr);

// Config::load reads the config file and then the history file (which holds
// the history when it exists); Config::save writes the history file, then the
// config file.

// config_file_path()'s folder / quillBOARD.history.
std::filesystem::path history_file_path();

// Writes the history's list (compact JSON) to the history file, replacing
// it atomically; a history file that could not be read at start is moved
// aside first.
std::expected<void, std::string> save_history_file(std::string_view list_json);
// Writes `config` without its history to the config file. While
// history_kept_in_config_file(), `history_list` (the list as JSON) goes in
// it too: give it then.
std::expected<void, std::string> save_config_file(const Config& config,
                                                  const std::string* history_list);
// True while the config file's own "history" key (a file from an older
// build, read at start with no history file beside it) is the only copy of
// the history: until the history file is first written.
bool history_kept_in_config_file();
// Forgets what the last load found of the history file (test seam).
void reset_history_file_state();

// Set by Config::load when the file exists but cannot be used; the next save
// moves that file aside first and clears it.
bool unreadable_config_pending();
void set_unreadable_config_pending(bool pending);

// Moves a config file from beside the program to config_file_path() and
// removes the old one. Problems are logged, never returned.
void migrate_legacy_config();

// Deletes the temporary copies that saves cut short (a killed process) left
// beside the config file: each is a whole encrypted config, AI key included.
// Only the instance that holds the claim may call it, so no save is under way.
void remove_stale_config_temp_files();

// Start-up rules for the device token: an empty or non-32-byte token, or any
// token when a new one is asked for at every start (and this is not the start
// after an update), is replaced and the record saved.
void apply_token_rules(Config& config, bool post_update);

// 32 lower-case hex characters from 16 random bytes.
std::string new_device_token();

// Test seams: the executable path behind legacy_config_path() (nothing: the
// real one) and the clock behind the set-aside name (empty: the system clock).
void set_executable_path_for_tests(std::optional<std::filesystem::path> path);
void set_config_clock_for_tests(std::function<std::time_t()> clock);

}  // namespace qb
