// The config file reader on any bytes: the JSON form alone, the same text as
// the plaintext of a real encrypted file that Config::load reads, and the
// bytes as file contents that must not decrypt. Whatever the file holds,
// load gives a usable record and never throws.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "config/config.hpp"
#include "config/config_file.hpp"
#include "fuzz_support.hpp"

namespace {

using qb::fuzz::require;

void write_file(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0, "the fuzz config file can be written");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    require(n > 0, "the fuzz config file can be written");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qb::fuzz::use_private_config();
  std::filesystem::create_directories(qb::config_file_path().parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qb::fuzz::text_of(data, size);

  // The JSON form: what is accepted is written back and reads the same.
  const auto parsed = qb::Config::from_json(text);
  if (parsed) {
    const auto again = qb::Config::from_json(parsed->to_json());
    require(again.has_value(), "a written config reads back");
    require(*again == *parsed, "a written config reads back unchanged");
  }

  // The same text sealed the way a save seals it: load takes it exactly when
  // the JSON form does.
  const qb::ConfigNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto sealed = qb::seal_config(text, qb::machine_key(), nonce);
  require(sealed.has_value(), "any text can be sealed");
  write_file(qb::config_file_path(), *sealed);
  qb::set_unreadable_config_pending(false);
  const qb::Config loaded = qb::Config::load();
  require(qb::unreadable_config_pending() == !parsed.has_value(),
          "load refuses exactly what the JSON reader refuses");
  qb::set_unreadable_config_pending(false);
  if (parsed) {
    qb::Config expected = *parsed;
    expected.send_enable = true;  // load switches sending back on
    require(loaded == expected, "load gives the record the JSON form holds");
  }

  // The raw bytes as a file's: without the machine's key they never open.
  require(!qb::open_config(std::span(data, size), qb::machine_key()).has_value(),
          "a file sealed by nobody is never taken");
  return 0;
}
