/*
 * Reads the stored key or, if there is none, generates one, inserts it and reads the row again.
 * The result is always decoded from the database row, so racing processes agree on one key.
 */
#include "agent/store/appkey.hpp"

#include <openssl/rand.h>

#include <optional>

#include "agent/store/db.hpp"
#include "base/base64.hpp"
#include "core/secretbox.hpp"

namespace brimlet::store::appkey {
namespace {

std::optional<std::string> stored_key() {
  return db::transaction([](db::Connection& c) -> std::optional<std::string> {
    db::Result row = c.exec("SELECT value FROM brimlet_app_setting WHERE key = $1", {SETTING_KEY});
    // An empty value counts as no key. The insert then conflicts with that row and changes
    // nothing, so get_or_create ends in its "exists but is empty" error.
    if (row.empty() || row.is_null(0, 0) || row.text(0, 0).empty()) return std::nullopt;
    return std::string(row.text(0, 0));
  });
}

std::string decoded(const std::string& text) {
  std::string key = base::base64_decode(text);
  if (key.size() != core::secretbox::KEY_SIZE) {
    throw RuntimeError("the application key in brimlet_app_setting '" + std::string(SETTING_KEY) +
                       "' is not 32 bytes of base64; restore the original value");
  }
  return key;
}

}  // namespace

std::string get_or_create() {
  if (auto text = stored_key()) return decoded(*text);
  std::string fresh(core::secretbox::KEY_SIZE, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) !=
      1) {
    throw RuntimeError("the random source failed while creating the application key");
  }
  db::transaction([&](db::Connection& c) {
    c.exec(
        "INSERT INTO brimlet_app_setting (key, value, description) VALUES ($1, $2, $3) "
        "ON CONFLICT (key) DO NOTHING",
        {SETTING_KEY, base::base64_encode(fresh), DESCRIPTION});
  });
  // `fresh` must not be returned directly: if another process inserted first, DO NOTHING dropped
  // it, and data sealed with it could not be opened later.
  auto text = stored_key();
  if (!text) throw RuntimeError("the application key row exists but is empty; restore its value");
  return decoded(*text);
}

}  // namespace brimlet::store::appkey
