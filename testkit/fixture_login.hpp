#pragma once
// Login pages for replay-login tests, added to a FixtureServer. The server checks what it
// receives: a login succeeds only when the account's user name arrived in the user field
// ("user_id"), its password in the password field ("user_pw") and every other field
// arrived empty. A success sets the session cookie (except on the token page) and goes to
// the landing page; a failure goes to /login?error=1.
//
//   /login                 a form sent by Enter; lands on `next` (a hidden field, from the
//                          query, e.g. /login?next=/member/home), /home by default
//   /click/login           no form: Enter does nothing; the "로그인" button posts the
//                          fields by fetch and goes to /home
//   /busy/login            /click/login on a page that polls every 300 ms, so the
//                          network never goes quiet; decoy controls ahead of the button
//   /busy/enter            a form sent by Enter that lands on /busy/home, which polls
//                          forever and whose only button ("새로고침") keeps it so
//   /token/login           a form sent by script; the site keeps a token in localStorage
//                          and sets no cookie, then goes to /app
//   /search/login          a hidden search box (collapsed menu) ahead of the form
//   /email/login           a hidden e-mail field holds the user name; a visible text field
//                          ("nickname") must stay empty
//   /fragile/login         the password field goes away once the user field is typed into
//   /nopassword            a text field and no password field
//   /pin                   a password field and no user field
//   /home, /app            quiet landing pages

#include <string>

#include "testkit/fixture_server.hpp"

namespace brimlet::testkit {

inline constexpr const char* LOGIN_COOKIE_NAME = "sid";
inline constexpr const char* LOGIN_COOKIE_VALUE = "replay-ok";

struct LoginAccount {
  std::string username;
  std::string password;
};

// Adds the pages to `server` (before it starts). POST /session (form), POST /api/session
// and POST /api/token (JSON) receive the credentials; GET /busy/ping and POST
// /busy/clicked are the polling and the landing button's calls.
void add_login_pages(FixtureServer& server, LoginAccount account);

}  // namespace brimlet::testkit
