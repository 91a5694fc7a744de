// A throw-away PKI for TLS tests, made in-process with OpenSSL: a CA and one
// server certificate it signed for the given DNS names and IP addresses.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qb::phone_sim {

struct TestPki {
  std::string ca_pem;    // the CA's certificate: what clients trust
  std::string cert_pem;  // the server's certificate followed by the CA's
  std::string key_pem;   // the server's private key

  // Writes ca.pem, cert.pem and key.pem (0600) into `dir`.
  void write(const std::filesystem::path& dir) const;
};

// Throws std::runtime_error when OpenSSL refuses a step.
TestPki make_test_pki(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses);

}  // namespace qb::phone_sim
