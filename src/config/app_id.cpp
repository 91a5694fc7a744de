/*
 * Derives the outward identifier as an HMAC-SHA-256 of the machine id under a key fixed at build
 * time, written as lower-case hex and computed once per process.
 */
#include "config/app_id.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "config/config_file.hpp"

namespace qb {

std::string app_machine_id_for(std::string_view id) {
  static constexpr std::string_view kKey = QB_APP_ID_KEY;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(id.data()), id.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, so each byte gives two digits.
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0x0f];
  }
  return out;
}

const std::string& app_machine_id() {
  static const std::string id = app_machine_id_for(machine_id());
  return id;
}

}  // namespace qb
