// The update manifest on any bytes: the reader, the choice of a build and the
// checksum comparison. A chosen build matches this copy and carries what
// staging needs; no manifest changes what the checks read.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "update/update_check.hpp"
#include "update/update_install.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qb::fuzz::require;
  qb::fuzz::use_private_config();
  const auto text = qb::fuzz::text_of(data, size);

  auto assets = qb::parse_update_manifest(text);
  if (!assets) {
    require(!assets.error().empty(), "a refused manifest says why");
    return 0;
  }
  qb::UpdateTarget target;
  target.platform_key = "linux-x86_64";
  target.profile = "release";
  target.running = qb::parse_version("4.0.174");
  for (const char* host : {"", "pc"}) {
    target.host_name = host;
    auto chosen = qb::choose_asset(target, *assets);
    if (!chosen) continue;
    require(qb::asset_matches(target, *chosen), "the chosen build matches");
    require(qb::parse_version(chosen->version) > target.running, "the chosen build is newer");
    for (const auto& a : *assets) {
      if (!qb::asset_matches(target, a)) continue;
      require(!(a.hostname.has_value() && !chosen->hostname.has_value()),
              "a build with a hostname key wins over one without");
    }
    // Staging names its file only from a plain version text.
    if (qb::is_usable_version_text(chosen->version)) {
      const auto staged = qb::staged_file_path("/opt/qb/quillBOARD", chosen->version);
      require(staged.parent_path() == "/opt/qb/update",
              "the staged file stays in the update folder");
    }
    // Checksums compare without throwing, whatever the manifest wrote.
    (void)qb::verify_sha256(text, chosen->checksum, "binary");
  }
  return 0;
}
