/*
 * Runs the shared protocol vectors in protocol/vectors.json through SHA-256, HKDF-SHA256, the
 * pairing link check value and the LAN probe value, so this code has to agree with whatever else
 * is checked against the same file. Each list is asserted non-empty first, so a missing or emptied
 * section fails rather than passing with no cases.
 */
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "protocol/crypto.hpp"
#include "protocol/pairing_link.hpp"

namespace qb {
namespace {

// Takes two characters per byte. stoi throws on a pair that is not hex, and an odd last character
// is left out by the loop bound.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

const nlohmann::json& vectors() {
  // The file is parsed once, on first use. QB_SOURCE_DIR has to expand to a string literal for the
  // path to concatenate. A file that cannot be opened reads as empty text, which parse rejects
  // with an exception.
  static const nlohmann::json doc = [] {
    std::ifstream in(QB_SOURCE_DIR "/protocol/vectors.json");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return nlohmann::json::parse(text);
  }();
  return doc;
}

TEST(SharedVectors, Sha256) {
  ASSERT_FALSE(vectors().at("sha256").empty());
  for (const auto& v : vectors().at("sha256")) {
    // Inputs and expected outputs are hex text; at() throws if a vector lacks a key, which reports
    // the test as failed.
    const Bytes input = from_hex(v.at("input"));
    EXPECT_EQ(to_hex(sha256(input)), v.at("digest").get<std::string>()) << v.at("input");
  }
}

TEST(SharedVectors, Hkdf) {
  ASSERT_FALSE(vectors().at("hkdf").empty());
  for (const auto& v : vectors().at("hkdf")) {
    const auto okm =
        hkdf_sha256(from_hex(v.at("salt")), from_hex(v.at("ikm")), from_hex(v.at("info")));
    ASSERT_TRUE(okm.has_value()) << v.at("salt");
    EXPECT_EQ(to_hex(*okm), v.at("okm").get<std::string>()) << v.at("salt");
  }
}

TEST(SharedVectors, PairingLinkChecksum) {
  ASSERT_FALSE(vectors().at("urlChecksum").empty());
  for (const auto& v : vectors().at("urlChecksum")) {
    EXPECT_EQ(pairing_check_value(v.at("id").get<std::string>(), v.at("token").get<std::string>(),
                                  v.at("ws").get<std::string>(), v.at("t").get<std::string>()),
              v.at("h").get<std::string>())
        << v.dump();
  }
}

TEST(SharedVectors, LanProbeValue) {
  ASSERT_FALSE(vectors().at("lanProbe").empty());
  for (const auto& v : vectors().at("lanProbe")) {
    EXPECT_EQ(lan_probe_value(v.at("token").get<std::string>()), v.at("value").get<std::string>())
        << v.at("token");
  }
}

}  // namespace
}  // namespace qb
