/*
 * Checks the crypto interface against vectors from a JSON file, then tests what vectors cannot
 * show: refusal of altered input, wiping of the output and random bytes that vary. Inputs pass
 * through from_hex and results are compared as lower-case hex, so hex itself is exercised too.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace brimlet::base::crypto {
namespace {

// Published vectors (FIPS 180-2, RFC 4231, test cases 13 and 15 of McGrew and Viega's GCM paper),
// shared with the Windows checks so that both libraries answer the same.
const Json& vectors() {
  // Read and parsed on the first call only; later calls return a reference to the same object.
  static const Json loaded = [] {
    std::ifstream in(std::filesystem::path(BRIMLET_TESTDATA_DIR) / "crypto_vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    return parse_json(text.str(), "crypto_vectors.json");
  }();
  return loaded;
}

std::vector<unsigned char> from_hex(const std::string& hex_text) {
  std::vector<unsigned char> out;
  // Takes two digits at a time, so "0aff" gives 10 and 255; the bound i + 1 leaves out an odd last
  // digit.
  for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex_text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string text_of(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Crypto, Sha256MatchesPublishedVectorsWholeAndPieceByPiece) {
  ASSERT_FALSE(vectors()["sha256"].empty());
  for (const Json& v : vectors()["sha256"]) {
    const std::string text = v["text"];
    EXPECT_EQ(hex(sha256(text)), v["hex"]) << text;
    Sha256 pieces;
    // Pieces of 7 bytes do not line up with SHA-256's 64-byte blocks, so block borders fall inside
    // pieces. A 20-byte text goes in as 7, 7 and 6; an empty one reaches finish without any
    // update.
    for (std::size_t at = 0; at < text.size(); at += 7)
      pieces.update(std::string_view(text).substr(at, 7));
    EXPECT_EQ(hex(pieces.finish()), v["hex"]) << text;
  }
}

TEST(Crypto, HmacSha256MatchesRfc4231IncludingAKeyLongerThanABlock) {
  ASSERT_EQ(vectors()["hmac_sha256"].size(), 3u);
  for (const Json& v : vectors()["hmac_sha256"]) {
    EXPECT_EQ(hex(hmac_sha256(text_of(from_hex(v["key_hex"])), std::string(v["text"]))), v["hex"]);
  }
}

TEST(Crypto, GcmSealsToTheVectorsAndOpensThem) {
  for (const Json& v : vectors()["aes256gcm"]) {
    const auto key = from_hex(v["key_hex"]), nonce = from_hex(v["nonce_hex"]);
    const auto plaintext = from_hex(v["plaintext_hex"]);
    // The outputs are sized beforehand because gcm_seal fills spans and throws when their sizes do
    // not fit.
    std::vector<unsigned char> ciphertext(plaintext.size()), tag(GCM_TAG_SIZE);
    gcm_seal(key, nonce, plaintext, ciphertext, tag);
    EXPECT_EQ(hex(ciphertext), v["ciphertext_hex"]);
    EXPECT_EQ(hex(tag), v["tag_hex"]);

    std::vector<unsigned char> opened(ciphertext.size());
    ASSERT_TRUE(gcm_open(key, nonce, ciphertext, tag, opened));
    EXPECT_EQ(opened, plaintext);
  }
}

TEST(Crypto, GcmRefusesAnAlteredTagOrCiphertextAndWipesTheOutput) {
  // The vector used here needs at least 11 ciphertext bytes, as byte 10 is altered below.
  const Json& v = vectors()["aes256gcm"][1];
  const auto key = from_hex(v["key_hex"]), nonce = from_hex(v["nonce_hex"]);
  const auto ciphertext = from_hex(v["ciphertext_hex"]), tag = from_hex(v["tag_hex"]);
  // Round 0 flips one bit of the tag, round 1 one bit of the ciphertext; the other stays intact.
  for (int altered = 0; altered < 2; ++altered) {
    auto bad_ciphertext = ciphertext;
    auto bad_tag = tag;
    (altered == 0 ? bad_tag[3] : bad_ciphertext[10]) ^= 0x01;
    // Filled with a non-zero value so that the zeros expected afterwards must come from gcm_open.
    std::vector<unsigned char> opened(ciphertext.size(), 0xAA);
    EXPECT_FALSE(gcm_open(key, nonce, bad_ciphertext, bad_tag, opened));
    EXPECT_EQ(opened, std::vector<unsigned char>(ciphertext.size(), 0));
  }
}

TEST(Crypto, RandomBytesDifferFromCallToCall) {
  // The set drops duplicates, so a size of 8 means that all eight draws differed.
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::vector<unsigned char> bytes(16);
    random_bytes(bytes);
    seen.insert(hex(bytes));
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace brimlet::base::crypto
