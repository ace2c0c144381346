#pragma once
// Members' site logins: the sealed user name and password for replay login, and the stored
// session that collection puts into its browser, one row per member and site host key.
// Secrets are sealed with the application key; plaintext passwords exist only inside
// relogin (and the replay login it calls).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/collect/browser.hpp"
#include "base/json.hpp"

namespace brimlet::store::credstore {

// Written into the row when a captured session has expired: only the member's PC can
// capture a new one.
inline constexpr std::string_view CAPTURED_SESSION_EXPIRED =
    "로그인 세션이 만료됐어요 — Brimlet 데스크톱 앱에서 다시 로그인해 주세요.";
// `source` of a session captured by the desktop application.
inline constexpr std::int64_t SOURCE_CAPTURED = 1;

// The site host key: the URL's network location (or the whole text when it has none),
// lower-cased, user info and port removed, one leading "www." removed
// (collect::credential::site_host_key, which replay login judges redirects by).
std::string host_of(std::string_view url);

// Upserts a replay credential (user name, password and the session of the replay that
// proved them); returns the row's id. `source` of an existing row is left as it is.
std::int64_t save(std::int64_t user_id, std::string_view login_url, std::string_view username,
                  std::string_view password, const Json& storage_state,
                  std::optional<std::string> host = {});

// Upserts a session captured on the member's PC; an existing replay credential loses its
// user name and password and becomes a captured session. Returns the row's id.
std::int64_t save_session(std::int64_t user_id, std::string_view login_url,
                          const Json& storage_state, std::optional<std::string> host = {});

// The stored session for the URL's site, or nothing. A payload the application key cannot
// open fails with the secret box's error.
std::optional<Json> get_session(std::int64_t user_id, std::string_view url);

// The JSON value sealed in `payload` under the application key. Fails with the secret box's
// error when the key cannot open it, and with a ValueError naming `what` (never quoting the
// plaintext) when it is not JSON.
Json open_sealed_json(std::string_view payload, std::string_view what);

// A row of either kind exists for the URL's site.
bool has_credential(std::int64_t user_id, std::string_view url);

// Renews the stored session of (member, site host key) by replaying the login headless;
// true when a new session was stored. A failed renewal is recorded in the row's last_error
// and reported only as false; an error starting the browser reaches the caller. The replay
// runs in a browser of its own (see collect::credential::login for `browser_options`).
boost::asio::awaitable<bool> relogin(std::int64_t user_id, std::string host,
                                     collect::browser::BrowserOptions browser_options = {});

}  // namespace brimlet::store::credstore
