/*
 * Keeps the settings and the history in two files side by side, each sealed with AES-256-GCM under
 * a key derived from this machine's id, and always written by replacing the file whole.
 * Config::load finds the file (the new place, else the old one beside the executable), opens and
 * parses it, then reads the history file into the record; Config::save writes the history file
 * first and the config second, each under one process-wide mutex. A file that could not be opened
 * at start is not overwritten: flags set at load make the first save rename it aside with a time
 * stamp. The file also moves the config from its old place, removes leftover temporary files and
 * issues device tokens.
 */
#include "config/config_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/errno_text.hpp"
#include "core/fd.hpp"
#include "core/json_strict.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/utf8.hpp"

#ifndef QB_MACHINE_KEY_LABEL
#error "QB_MACHINE_KEY_LABEL must be defined by the build"
#endif

namespace qb {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMachineKeyLabel = QB_MACHINE_KEY_LABEL;
// The build supplies the label that machine_key_for puts before the machine id; the assertion
// rejects a label of any other length.
static_assert(kMachineKeyLabel.size() == 10, "the machine key label is 10 bytes");

// Guards the two test overrides below; readers copy them out under it, so the clock function runs
// unlocked.
std::mutex g_overrides_mu;
std::optional<fs::path> g_executable_override;
std::function<std::time_t()> g_clock;

// Set by load when the config file would not open or parse; save_sealed clears it once that file
// is moved aside or is gone, and until then each config save first tries to move it.
std::atomic<bool> g_unreadable_pending{false};
// The history file could not be read at start: moved aside at its first save.
std::atomic<bool> g_history_unreadable{false};
// The config file's "history" key is the only copy of the history.
std::atomic<bool> g_history_in_config{false};

// Held for the whole of every save, so two saves never interleave. Which
// copy is newest is the caller's to know (the program's saver).
std::mutex g_save_mu;

struct EvpCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using EvpCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCtxFree>;

// Error of read_whole_file for something that is not a regular file.
constexpr int kNotRegularFile = -1;

// Gives errno (or kNotRegularFile) on failure. Non-blocking, so a FIFO in
// the file's place fails instead of hanging the start.
std::expected<std::string, int> read_whole_file(const fs::path& path, bool regular_only = false) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(errno);
  if (regular_only) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
  }
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Writes may be partial, so the loop goes on from where the last one stopped; on failure errno
// still holds the cause for the caller.
bool write_all(int fd, std::span<const unsigned char> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates `dir` and its missing parents; new directories are private to
// the user (0700). Gives errno on failure.
std::expected<void, int> make_private_dirs(const fs::path& dir) {
  fs::path prefix;
  // Builds the path one component at a time; existing directories are passed over and keep their
  // mode.
  for (const auto& part : dir) {
    prefix /= part;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    // EEXIST with a directory there means it was created between the checks; EEXIST for a file in
    // the way is returned as the error.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(err);
  }
  return {};
}

fs::path directory_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent; the dot gives the temporary file and the directory flush
  // a real place.
  return dir.empty() ? fs::path(".") : dir;
}

// Replaces `path` with `data` so that a reader sees either the old file or
// the whole new one: a private temporary file in the same directory,
// flushed to disk, renamed over the old, and the directory flushed.
std::expected<void, int> replace_file(const fs::path& path, std::span<const unsigned char> data) {
  const fs::path dir = directory_of(path);
  // The hidden name ending in .tmp- and six characters is the pattern
  // remove_stale_config_temp_files looks for, so the two must change together.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
  if (raw < 0) return std::unexpected(errno);
  UniqueFd fd(raw);
  // errno is read as the argument before the lambda closes and unlinks, so those calls cannot
  // change the error reported.
  auto fail = [&](int err) -> std::expected<void, int> {
    fd.reset();
    ::unlink(tmpl.c_str());
    return std::unexpected(err);
  };
  if (!write_all(fd.get(), data)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Closed by hand so its error is seen; release() keeps UniqueFd from closing the descriptor a
  // second time.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // From here the new file is already in place; a failing directory open or flush is still
  // reported as a failed write.
  if (!dfd) return std::unexpected(errno);
  if (::fsync(dfd.get()) != 0) return std::unexpected(errno);
  return {};
}

// Renames without ever replacing an existing file: a second unreadable file
// set aside within the same second must not overwrite the first.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // EINVAL and ENOSYS mean the flag or the call is not supported; any other error, EEXIST
  // included, is returned as it is.
  if (err != EINVAL && err != ENOSYS) return err;
  // The file system cannot do it atomically.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  // Equal device and inode numbers mean one file even under two paths; a path that does not exist
  // never matches.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::expected<std::string, std::string> read_id_file(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(errno_text(bytes.error()));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  // Trimming drops the file's trailing newline, so it is not part of the id or of the key derived
  // from it.
  return std::string(trim_unicode_whitespace(*bytes));
}

std::optional<std::string> uname_node_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.nodename);
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::time_t now_seconds() {
  std::function<std::time_t()> clock;
  {
    std::lock_guard lock(g_overrides_mu);
    clock = g_clock;
  }
  if (clock) return clock();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return static_cast<std::time_t>(secs);
}

// Encrypts `plaintext` and replaces the file at `path` with it. A file that
// `unreadable` says could not be read at start is moved aside first.
std::expected<void, std::string> save_sealed(const fs::path& path, std::string_view plaintext,
                                             std::atomic<bool>& unreadable,
                                             std::string_view file_name) {
  // Each file has its own flag, passed by reference, so the config and the history are moved aside
  // independently.
  if (unreadable.load()) {
    const fs::path aside = set_aside_unreadable_file(path, file_name);
    // ENOENT means the file has already gone: there is nothing to keep, so the flag clears as it
    // does after a move; any other failure stops the save before the unreadable file could be
    // overwritten.
    const int err = rename_no_replace(path, aside);
    if (err == 0) {
      log_info("kept the unreadable {} as {}", file_name == kConfigFileName ? "config" : "history",
               aside.string());
      unreadable.store(false);
    } else if (err == ENOENT) {
      unreadable.store(false);
    } else {
      return std::unexpected(
          fmt::format("not overwriting the unreadable {}: cannot move it aside ({})", path.string(),
                      errno_text(err)));
    }
  }

  // A fresh random nonce for every save: AES-GCM must not repeat a nonce under one key, and
  // machine_key() gives the same key for every save on this machine.
  ConfigNonce nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return std::unexpected(std::string("config encryption failed"));
  }
  auto sealed = seal_config(plaintext, machine_key(), nonce);
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  // The directory, 0700 where it is new, is made only when there is something to write.
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = make_private_dirs(dir); !made) {
      return std::unexpected(
          fmt::format("cannot create {}: {}", dir.string(), errno_text(made.error())));
    }
  }
  auto written = replace_file(path, *sealed);
  if (!written) {
    return std::unexpected(
        fmt::format("cannot write {}: {}", path.string(), errno_text(written.error())));
  }
  return {};
}

// The plaintext of a sealed file, or why it cannot be had: the failure texts
// of the config file's load.
std::expected<std::string, std::string> open_sealed(const std::string& bytes) {
  const auto data = std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // A file of the nonce size or less fails here with its size; a longer one still too short for
  // the tag fails in open_config and gets the decrypt message.
  if (data.size() <= kConfigNonceSize) {
    return std::unexpected(
        fmt::format("config file is {} bytes, too short to hold a nonce", data.size()));
  }
  // A wrong key and altered bytes both fail the tag check, so one message covers them, and the
  // history file's load uses the same texts.
  auto plain = open_config(data, machine_key());
  if (!plain)
    return std::unexpected(std::string("config file did not decrypt (wrong machine, or corrupt)"));
  return std::move(*plain);
}

// Whether the config file's text has a "history" key of its own (written by
// an older build).
bool config_text_has_history(std::string_view plain) {
  // Parsed strictly a second time, only to see the key; a failed parse counts as no history key.
  auto doc = parse_strict_document(plain);
  return doc && doc->value.is_object() && doc->value.contains("history");
}

// Reads the history file into `config.history` when there is one. Until the
// history file has been written, the config file's own "history" key (a file
// from an older build) is the only copy, and it stays in the config file.
void load_history_file(Config& config, bool config_had_history) {
  const fs::path path = history_file_path();
  // The history file sits next to config_file_path even when the config itself was read from the
  // old place.
  auto bytes = read_whole_file(path);
  if (!bytes && bytes.error() == ENOENT) {
    // No history file yet: config.history holds whatever the config file had, and counts as the
    // only copy only when that file had a non-empty history key.
    g_history_in_config.store(config_had_history && !config.history.empty());
    return;
  }
  std::string failure;
  if (!bytes) {
    failure = errno_text(bytes.error());
  } else if (auto plain = open_sealed(*bytes); !plain) {
    failure = plain.error();
  } else {
    auto doc = parse_strict_document(*plain);
    // The pointer "" names the whole document, which must be an array of strings.
    auto list =
        doc ? read_json_string_list(*doc, "")
            : std::expected<std::vector<std::string>, JsonError>(std::unexpected(doc.error()));
    if (list) {
      // A readable history file wins over any list in the config file.
      config.history = std::move(*list);
      g_history_in_config.store(false);
      return;
    }
    failure = fmt::format("history is not valid: {}", list.error().to_string());
  }
  // The config file's own list, if any, is what there is; the unreadable
  // file is kept aside at the history's first save.
  log_info(
      "{} ({}); starting with {} history entries, and keeping the file as {} at the first save",
      path.string(), failure, config.history.size(),
      set_aside_unreadable_file(path, kHistoryFileName).string());
  // The first history save moves the bad file aside; until a history save succeeds, a config that
  // brought its own list keeps writing it.
  g_history_unreadable.store(true);
  g_history_in_config.store(config_had_history && !config.history.empty());
}

}  // namespace

std::optional<fs::path> config_base_dir() {
  // A relative XDG_CONFIG_HOME is ignored; without HOME as well there is no base, and the config
  // path falls back to the one beside the executable.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) return fs::path(home) / ".config";
  return std::nullopt;
}

fs::path config_file_path() {
  if (auto base = config_base_dir()) return *base / "quillBOARD" / kConfigFileName;
  return legacy_config_path();
}

// The test override comes first, then the /proc/self/exe link; failing both, a bare file name
// resolves against the working directory.
fs::path legacy_config_path() {
  std::optional<fs::path> exe;
  {
    std::lock_guard lock(g_overrides_mu);
    exe = g_executable_override;
  }
  if (!exe) {
    std::error_code ec;
    fs::path link = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) exe = std::move(link);
  }
  if (!exe || !exe->has_parent_path()) return fs::path(kConfigFileName);
  return exe->parent_path() / kConfigFileName;
}

std::vector<fs::path> legacy_config_candidates() {
  // Without a base directory config_file_path already is this old place, so there is nothing to
  // move from.
  if (!config_base_dir()) return {};
  return {legacy_config_path()};
}

std::string compute_machine_id(const MachineIdSources& sources) {
  // Sources are tried in order: the dbus_machine_id file, then the etc_machine_id file, then the
  // host name.
  if (auto id = read_id_file(sources.dbus_machine_id)) return *id;
  auto id = read_id_file(sources.etc_machine_id);
  if (id) return *id;
  log_info(
      "cannot read this machine's id ({}); falling back to the hostname. An existing {} will not "
      "decrypt with this fallback.",
      id.error(), kConfigFileName);
  // A host_name function in the sources stands in for uname; a name that is empty after the lossy
  // conversion and trimming gives the fixed text unknown-machine.
  const std::optional<std::string> host =
      sources.host_name ? sources.host_name() : uname_node_name();
  std::string name(trim_unicode_whitespace(to_utf8_lossy(host.value_or(""))));
  if (name.empty()) return "unknown-machine";
  return name;
}

const std::string& machine_id() {
  static const std::string id = compute_machine_id(MachineIdSources{});
  return id;
}

MachineKey machine_key_for(std::string_view id) {
  std::string input(kMachineKeyLabel);
  input.append(id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest of label plus id must be 16 bytes; its 32 hex characters, not the raw digest bytes,
  // are copied into the key.
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr) != 1 || len != 16) {
    panic("MD5 is not available from libcrypto");
  }
  const std::string hex = to_hex(std::span<const unsigned char>(digest, len));
  MachineKey key{};
  std::copy(hex.begin(), hex.end(), key.begin());
  return key;
}

MachineKey machine_key() {
  return machine_key_for(machine_id());
}

std::expected<std::vector<unsigned char>, std::string> seal_config(std::string_view plaintext,
                                                                   const MachineKey& key,
                                                                   const ConfigNonce& nonce) {
  auto failed = [] { return std::unexpected(std::string("config encryption failed")); };
  // EVP takes lengths as int, so a plaintext near INT_MAX is refused before any work.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - 32) return failed();
  EvpCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed();
  // Layout: nonce, then ciphertext of the plaintext's length, then the tag; open_config splits the
  // bytes the same way.
  std::vector<unsigned char> out(kConfigNonceSize + plaintext.size() + kConfigTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  int total = 0;
  // The cipher is chosen first so the IV length can be set to the nonce size before the key and
  // nonce go in.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return failed();
  }
  unsigned char* ct = out.data() + kConfigNonceSize;
  if (EVP_EncryptUpdate(ctx.get(), ct, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return failed();
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), ct + total, &len) != 1) return failed();
  total += len;
  // GCM adds no padding, so the ciphertext must be exactly as long as the plaintext.
  if (static_cast<std::size_t>(total) != plaintext.size()) return failed();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kConfigTagSize),
                          ct + total) != 1) {
    return failed();
  }
  return out;
}

std::optional<std::string> open_config(std::span<const unsigned char> file_bytes,
                                       const MachineKey& key) {
  if (file_bytes.size() < kConfigNonceSize + kConfigTagSize) return std::nullopt;
  const std::size_t ct_len = file_bytes.size() - kConfigNonceSize - kConfigTagSize;
  if (ct_len > static_cast<std::size_t>(INT_MAX) - 32) return std::nullopt;
  EvpCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  const unsigned char* nonce = file_bytes.data();
  const unsigned char* ct = nonce + kConfigNonceSize;
  // The tag is only read through the const pointer, whatever the signature says.
  auto* tag = const_cast<unsigned char*>(ct + ct_len);
  std::string plain(ct_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kConfigNonceSize),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, ct, static_cast<int>(ct_len)) != 1) {
    return std::nullopt;
  }
  int total = len;
  // The tag is set before the final step, which checks it; a wrong key or altered bytes give
  // nothing rather than partial text.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kConfigTagSize), tag) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + total, &len) != 1) {
    return std::nullopt;
  }
  total += len;
  plain.resize(static_cast<std::size_t>(total));
  return plain;
}

fs::path set_aside_unreadable_file(const fs::path& path, std::string_view file_name) {
  // A clock before the epoch gives 0. Example: file name N at second 1000 gives N.unreadable-1000
  // in the same directory as path.
  const std::time_t now = std::max<std::time_t>(now_seconds(), 0);
  return path.parent_path() / fmt::format("{}.unreadable-{}", file_name, now);
}

fs::path set_aside_unreadable_config(const fs::path& path) {
  return set_aside_unreadable_file(path, kConfigFileName);
}

fs::path history_file_path() {
  return config_file_path().parent_path() / kHistoryFileName;
}

bool history_kept_in_config_file() {
  return g_history_in_config.load();
}

void reset_history_file_state() {
  // Clears both history flags, so later saves neither move a history file aside nor write the
  // history into the config.
  g_history_unreadable.store(false);
  g_history_in_config.store(false);
}

std::expected<void, std::string> save_history_file(std::string_view list_json) {
  std::lock_guard lock(g_save_mu);
  auto saved = save_sealed(history_file_path(), list_json, g_history_unreadable, kHistoryFileName);
  // Once the history file holds the list, the config file's copy is no longer needed, and the next
  // config save leaves the key out.
  if (saved) g_history_in_config.store(false);
  return saved;
}

std::expected<void, std::string> save_config_file(const Config& config,
                                                  const std::string* history_list) {
  std::lock_guard lock(g_save_mu);
  return save_sealed(config_file_path(), config_json_without_history(config, history_list),
                     g_unreadable_pending, kConfigFileName);
}

bool unreadable_config_pending() {
  return g_unreadable_pending.load();
}
void set_unreadable_config_pending(bool pending) {
  g_unreadable_pending.store(pending);
}

Config Config::load() {
  fs::path path = config_file_path();
  if (!path_exists(path)) {
    // The old place beside the executable is tried only when the new place has no file.
    for (const auto& candidate : legacy_config_candidates()) {
      if (path_exists(candidate)) {
        path = candidate;
        break;
      }
    }
  }

  Config result;
  bool had_history = false;
  auto bytes = read_whole_file(path);
  // A missing file, or one that cannot be read, gives defaults; only a file that was read but
  // would not open or parse is marked to be set aside.
  if (!bytes && bytes.error() == ENOENT) {
    result = Config::defaults();
    log_info("no config file yet; starting from defaults (language: {})", result.lang);
  } else if (!bytes) {
    log_info("cannot read {}: {}", path.string(), errno_text(bytes.error()));
    result = Config::defaults();
  } else {
    std::string failure;
    if (auto plain = open_sealed(*bytes); !plain) {
      failure = plain.error();
    } else if (auto parsed = Config::from_json(*plain); !parsed) {
      failure = fmt::format("config is not valid: {}", parsed.error());
    } else {
      result = std::move(*parsed);
      // Checked on the decrypted text, since the record alone cannot tell an absent history key
      // from an empty list.
      had_history = config_text_has_history(*plain);
      log_info("loaded config from {}", path.string());
    }
    if (!failure.empty()) {
      log_info("{} ({}); starting from defaults, and keeping the file as {} at the first save",
               path.string(), failure, set_aside_unreadable_config(path).string());
      g_unreadable_pending.store(true);
      result = Config::defaults();
    }
  }

  // Runs even when the config fell back to defaults, so a good history file outlasts a bad config
  // file.
  load_history_file(result, had_history);

  // A loaded record never starts with sending switched off.
  if (!result.send_enable) {
    result.send_enable = true;
    log_info("sending was switched off in the stored config; switched back on");
  }
  return result;
}

std::expected<void, std::string> Config::save() const {
  // The history first: the config file lets go of its own copy of the
  // history only once the history file holds it.
  std::string list;
  // The list is written once and serves both files.
  append_json_string_list(list, history);
  auto history_saved = save_history_file(list);
  // The config save runs even when the history save failed. Example: if that save fails while the
  // config is the only copy, the flag stays set and the config keeps writing its list; a history
  // failure is the one reported when both fail.
  auto config_saved = save_config_file(*this, history_kept_in_config_file() ? &list : nullptr);
  if (!history_saved) return history_saved;
  return config_saved;
}

void migrate_legacy_config() {
  const std::vector<fs::path> candidates = legacy_config_candidates();
  if (candidates.empty()) return;
  const fs::path target = config_file_path();

  auto remove_old = [&] {
    for (const auto& old : candidates) {
      // The program may live in the config folder itself: then the old
      // place is the config file, which must stay.
      if (!path_exists(old) || same_file(old, target)) continue;
      if (::unlink(old.c_str()) != 0) {
        log_info("cannot remove the old config {}: {}", old.string(), errno_text(errno));
      }
    }
  };

  // The new place already has a config, so the old copies are only removed.
  if (path_exists(target)) {
    remove_old();
    return;
  }
  const auto old = std::find_if(candidates.begin(), candidates.end(), path_exists);
  if (old == candidates.end()) return;

  const fs::path dir = target.parent_path();
  if (!dir.empty()) {
    if (auto made = make_private_dirs(dir); !made) {
      log_info("cannot create {}: {}", dir.string(), errno_text(made.error()));
      return;
    }
  }
  // Copied through a temporary file, so a copy that fails part-way leaves
  // nothing at the new place that a later start would take for the config.
  std::string why;
  // regular_only, so a directory or FIFO at the old place is reported instead of copied.
  auto bytes = read_whole_file(*old, /*regular_only=*/true);
  if (!bytes) {
    why = bytes.error() == kNotRegularFile ? "not a regular file" : errno_text(bytes.error());
  } else if (auto copied = replace_file(
                 target, std::span<const unsigned char>(
                             reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()));
             !copied) {
    why = errno_text(copied.error());
  }
  if (!why.empty()) {
    log_info("cannot move {} to {}: {}", old->string(), target.string(), why);
    return;
  }
  log_info("moved the config from {} to {}", old->string(), target.string());
  // The old file is removed only after the copy is in place, so any failure above leaves it for
  // the next start.
  remove_old();
}

void remove_stale_config_temp_files() {
  const fs::path path = config_file_path();
  const std::string prefixes[] = {"." + path.filename().string() + ".tmp-",
                                  "." + std::string(kHistoryFileName) + ".tmp-"};
  std::error_code ec;
  fs::directory_iterator it(directory_of(path), ec);
  std::size_t removed = 0;
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkostemp's six characters after the prefix, and never a symlink.
    const bool temp = std::ranges::any_of(prefixes, [&](const std::string& prefix) {
      // Example: with prefix P, only P plus exactly six characters matches, the count mkostemp
      // fills in for XXXXXX.
      return name.size() == prefix.size() + 6 && name.starts_with(prefix);
    });
    if (!temp) continue;
    if (!it->is_symlink(ec) && it->is_regular_file(ec) && ::unlink(it->path().c_str()) == 0) {
      ++removed;
    }
  }
  if (removed > 0) {
    log_info("removed {} unfinished temporary copies of the config", removed);
  }
}

void apply_token_rules(Config& config, bool post_update) {
  std::string_view line;
  // Order matters: an empty or wrong-length token is replaced even after an update or with
  // new-token-at-start off; a 32-character token is kept after an update or with that setting off.
  if (config.token.empty()) {
    line = "issued a new device token";
  } else if (config.token.size() != 32) {
    line = "replaced a guessable device token from an older build";
  } else if (post_update || !config.new_token_when_start) {
    return;
  } else {
    line = "issued a new device token (new token on every start is on)";
  }
  // The old token moves to previous_token for the relay registration, and the record is saved at
  // once so the file holds the new token; a failed save is only logged.
  config.previous_token = std::exchange(config.token, new_device_token());
  log_info(line);
  if (auto saved = config.save(); !saved) {
    log_info("cannot persist the new token: {}", saved.error());
  }
}

std::string new_device_token() {
  // 16 random bytes give the 32 hex characters that apply_token_rules accepts as a current token.
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    panic("the system's random source failed");
  }
  return to_hex(bytes);
}

void set_executable_path_for_tests(std::optional<fs::path> path) {
  std::lock_guard lock(g_overrides_mu);
  g_executable_override = std::move(path);
}

void set_config_clock_for_tests(std::function<std::time_t()> clock) {
  std::lock_guard lock(g_overrides_mu);
  g_clock = std::move(clock);
}

}  // namespace qb
