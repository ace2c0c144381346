#include "agent/store/credstore.hpp"

#include <span>

#include "agent/collect/credential.hpp"
#include "agent/store/appkey.hpp"
#include "agent/store/db.hpp"
#include "base/text.hpp"
#include "core/secretbox.hpp"

namespace brimlet::store::credstore {
namespace {

std::span<const unsigned char> key_bytes(const std::string& key) {
  return {reinterpret_cast<const unsigned char*>(key.data()), key.size()};
}

std::optional<std::string> seal_state(const std::string& key, const Json& storage_state) {
  if (storage_state.is_null()) return std::nullopt;
  std::string text = base::dumps(storage_state);
  const base::WipeOnExit wipe_text(text);
  return core::secretbox::encrypt(key_bytes(key), text);
}

// The plaintext of a sealed column; nothing for an absent or empty one.
std::optional<std::string> open(const std::string& key, const std::optional<std::string>& sealed) {
  if (!sealed || sealed->empty()) return std::nullopt;
  return core::secretbox::decrypt(key_bytes(key), *sealed);
}

std::string chosen_host(std::optional<std::string> host, std::string_view login_url) {
  return host ? std::move(*host) : host_of(login_url);
}

struct Credential {
  std::string login_url;
  std::optional<std::string> username_enc;
  std::optional<std::string> password_enc;
};

void record_failure(std::int64_t user_id, const std::string& host, std::string_view error) {
  db::transaction([&](db::Connection& c) {
    c.exec(
        "UPDATE brimlet_credential SET last_error = $3, updated_at = now() "
        "WHERE user_id = $1 AND site_host = $2",
        {user_id, host, error});
  });
}

}  // namespace

std::string host_of(std::string_view url) {
  return collect::credential::site_host_key(url);
}

std::int64_t save(std::int64_t user_id, std::string_view login_url, std::string_view username,
                  std::string_view password, const Json& storage_state,
                  std::optional<std::string> host) {
  std::string key = appkey::get_or_create();
  const base::WipeOnExit wipe_key(key);
  std::string site = chosen_host(std::move(host), login_url);
  std::string user_sealed = core::secretbox::encrypt(key_bytes(key), username);
  std::string password_sealed = core::secretbox::encrypt(key_bytes(key), password);
  std::optional<std::string> state_sealed = seal_state(key, storage_state);
  return db::transaction([&](db::Connection& c) {
    return c
        .exec(
            "INSERT INTO brimlet_credential (user_id, site_host, login_url, username_enc, "
            "password_enc, session_state_enc, last_login_at, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, $6, now(), now()) "
            "ON CONFLICT (user_id, site_host) DO UPDATE SET login_url = EXCLUDED.login_url, "
            "username_enc = EXCLUDED.username_enc, password_enc = EXCLUDED.password_enc, "
            "session_state_enc = EXCLUDED.session_state_enc, last_login_at = now(), "
            "last_error = NULL, updated_at = now() "
            "RETURNING id",
            {user_id, site, login_url, user_sealed, password_sealed, state_sealed})
        .integer(0, 0);
  });
}

std::int64_t save_session(std::int64_t user_id, std::string_view login_url,
                          const Json& storage_state, std::optional<std::string> host) {
  std::string key = appkey::get_or_create();
  const base::WipeOnExit wipe_key(key);
  std::string site = chosen_host(std::move(host), login_url);
  std::optional<std::string> state_sealed = seal_state(key, storage_state);
  return db::transaction([&](db::Connection& c) {
    return c
        .exec(
            "INSERT INTO brimlet_credential (user_id, site_host, login_url, username_enc, "
            "password_enc, session_state_enc, source, last_login_at, updated_at) "
            "VALUES ($1, $2, $3, NULL, NULL, $4, $5, now(), now()) "
            "ON CONFLICT (user_id, site_host) DO UPDATE SET login_url = EXCLUDED.login_url, "
            "username_enc = NULL, password_enc = NULL, "
            "session_state_enc = EXCLUDED.session_state_enc, source = EXCLUDED.source, "
            "last_login_at = now(), last_error = NULL, updated_at = now() "
            "RETURNING id",
            {user_id, site, login_url, state_sealed, SOURCE_CAPTURED})
        .integer(0, 0);
  });
}

std::optional<Json> get_session(std::int64_t user_id, std::string_view url) {
  std::string site = host_of(url);
  auto sealed = db::transaction([&](db::Connection& c) -> std::optional<std::string> {
    db::Result row = c.exec(
        "SELECT session_state_enc FROM brimlet_credential WHERE user_id = $1 AND site_host = $2",
        {user_id, site});
    if (row.empty()) return std::nullopt;
    return row.opt_text(0, 0);
  });
  if (!sealed || sealed->empty()) return std::nullopt;
  return open_sealed_json(*sealed, "the stored session");
}

Json open_sealed_json(std::string_view payload, std::string_view what) {
  std::string key = appkey::get_or_create();
  const base::WipeOnExit wipe_key(key);
  std::optional<std::string> plain = core::secretbox::decrypt(key_bytes(key), payload);
  if (!plain) plain.emplace();
  const base::WipeOnExit wipe_plain(*plain);
  // The parser's own message would quote a piece of the plaintext.
  Json value = Json::parse(*plain, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) throw ValueError(std::string(what) + " is not valid JSON");
  return value;
}

bool has_credential(std::int64_t user_id, std::string_view url) {
  std::string site = host_of(url);
  return db::transaction([&](db::Connection& c) {
    return !c.exec("SELECT 1 FROM brimlet_credential WHERE user_id = $1 AND site_host = $2",
                   {user_id, site})
                .empty();
  });
}

boost::asio::awaitable<bool> relogin(std::int64_t user_id, std::string host,
                                     collect::browser::BrowserOptions browser_options) {
  std::string key = appkey::get_or_create();
  const base::WipeOnExit wipe_key(key);
  auto found = db::transaction([&](db::Connection& c) -> std::optional<Credential> {
    db::Result row = c.exec(
        "SELECT login_url, username_enc, password_enc FROM brimlet_credential "
        "WHERE user_id = $1 AND site_host = $2",
        {user_id, host});
    if (row.empty()) return std::nullopt;
    return Credential{row.opt_text(0, 0).value_or(""), row.opt_text(0, 1), row.opt_text(0, 2)};
  });
  if (!found || found->login_url.empty()) co_return false;
  auto blank = [](const std::optional<std::string>& v) { return !v || v->empty(); };
  if (blank(found->username_enc) || blank(found->password_enc)) {
    record_failure(user_id, host, CAPTURED_SESSION_EXPIRED);
    co_return false;
  }

  // Both payloads are present, so both open to a text (or fail with the box's error).
  std::optional<std::string> username = open(key, found->username_enc);
  const base::WipeOnExit wipe_username(*username);
  std::optional<std::string> password = open(key, found->password_enc);
  const base::WipeOnExit wipe_password(*password);
  // login takes the plaintext by value and wipes its copies; ours are wiped on the way out.
  std::string login_url = found->login_url;
  auto replay =
      collect::credential::login(std::move(login_url), std::move(*username), std::move(*password),
                                 /*headless=*/true, std::move(browser_options));
  collect::credential::LoginResult result = co_await std::move(replay);

  if (result.ok && result.storage_state) {
    std::optional<std::string> sealed = seal_state(key, *result.storage_state);
    db::transaction([&](db::Connection& c) {
      c.exec(
          "UPDATE brimlet_credential SET session_state_enc = $3, last_login_at = now(), "
          "last_error = NULL, updated_at = now() WHERE user_id = $1 AND site_host = $2",
          {user_id, host, sealed});
    });
    co_return true;
  }
  record_failure(user_id, host, result.error.value_or(""));
  co_return false;
}

}  // namespace brimlet::store::credstore
