/*
 * Serves login pages that differ in how they take and send the credentials, and checks on the
 * server what arrived. Login pages post to /session as a form, or to /api/session or /api/token as
 * JSON; both kinds become name/value pairs that go through one check. A success returns a cookie
 * or a token and the browser moves on to a landing page. Handlers that need the account hold their
 * own copy, so they share no changing state.
 */
#include "testkit/fixture_login.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <utility>

namespace brimlet::testkit {

namespace {

using Fields = std::multimap<std::string, std::string>;

// Works in one pass, so the "&" of an entity just written is not escaped again: /a?x=1&y=2 becomes
// /a?x=1&amp;y=2, which the browser decodes. Fits double-quoted attributes only, since ' is left
// alone.
std::string escape_attribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Title and body go in as raw HTML, so request values must be escaped before they get here, as
// login_form does with next.
void page(httplib::Response& res, const std::string& title, const std::string& body) {
  res.set_content("<!doctype html><html lang=\"ko\"><head><meta charset=\"utf-8\"><title>" + title +
                      "</title></head><body>" + body + "</body></html>",
                  "text/html; charset=utf-8");
}

// The account's user name in user_id, its password in user_pw, every other field empty.
bool accepted(const LoginAccount& account, const Fields& fields) {
  // The flags catch fields that were never sent, which give the loop nothing to reject: a post
  // with only user_pw gets through the loop and still fails at the end.
  bool user = false, password = false;
  for (const auto& [name, value] : fields) {
    if (name == "next") continue;
    if (name == "user_id") {
      if (value != account.username) return false;
      user = true;
    } else if (name == "user_pw") {
      if (value != account.password) return false;
      password = true;
    } else if (!value.empty()) {
      return false;
    }
  }
  return user && password;
}

Fields json_fields(const std::string& body) {
  Fields out;
  // With exceptions off, text that is not JSON gives a discarded value, which is not an object;
  // the result is then empty and accepted() refuses it.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // A value that is not text cannot be a credential: it fails the check.
    out.emplace(it.key(), it->is_string() ? it->get<std::string>() : std::string("\x01"));
  }
  return out;
}

// Path=/ makes the cookie go to the whole site, not just to paths beside the one that set it;
// HttpOnly keeps page scripts from reading it.
void set_session_cookie(httplib::Response& res) {
  res.set_header("Set-Cookie", std::string(LOGIN_COOKIE_NAME) + "=" + LOGIN_COOKIE_VALUE +
                                   "; Path=/; HttpOnly; SameSite=Lax");
}

// A form sent by Enter to /session, landing on `next`.
std::string login_form(const std::string& next, const std::string& before = "") {
  return before +
         "<form action=\"/session\" method=\"post\">"
         "<label>아이디 <input type=\"text\" name=\"user_id\"></label>"
         "<label>비밀번호 <input type=\"password\" name=\"user_pw\"></label>"
         "<input type=\"hidden\" name=\"next\" value=\"" +
         escape_attribute(next) +
         "\">"
         "<button type=\"submit\">로그인</button></form>";
}

// A page with this script adds a /busy/ping entry to the server's log about every 300 ms, so
// counts over the whole log depend on timing.
const char* POLL_SCRIPT = "<script>setInterval(() => fetch('/busy/ping'), 300);</script>";

// Fields outside any form; the button sends them by fetch.
const char* SCRIPTED_FORM =
    "<div class=\"login\"><input id=\"uid\" type=\"text\" placeholder=\"아이디\">"
    "<input id=\"upw\" type=\"password\" placeholder=\"비밀번호\">"
    "<button id=\"go\">로그인</button></div>"
    "<script>document.getElementById('go').addEventListener('click', async () => {"
    "  const r = await fetch('/api/session', {method: 'POST',"
    "    headers: {'Content-Type': 'application/json'},"
    "    body: JSON.stringify({user_id: uid.value, user_pw: upw.value})});"
    "  location.href = r.ok ? '/home' : '/login?error=1';"
    "});</script>";

}  // namespace

void add_login_pages(FixtureServer& server, LoginAccount account) {
  server.get("/login", [](const httplib::Request& req, httplib::Response& res) {
    const std::string next = req.has_param("next") ? req.get_param_value("next") : "/home";
    const std::string error = req.has_param("error")
                                  ? "<p class=\"error\">아이디 또는 비밀번호를 확인해 주세요.</p>"
                                  : "";
    page(res, "로그인", login_form(next, error));
  });
  server.post("/session", [account](const httplib::Request& req, httplib::Response& res) {
    // httplib puts a form post's decoded fields into req.params along with the query, so an extra
    // non-empty query parameter fails the login too.
    const Fields fields(req.params.begin(), req.params.end());
    if (!accepted(account, fields)) {
      res.set_redirect("/login?error=1");
      return;
    }
    set_session_cookie(res);
    res.set_redirect(req.has_param("next") ? req.get_param_value("next") : "/home");
  });
  server.post("/api/session", [account](const httplib::Request& req, httplib::Response& res) {
    if (!accepted(account, json_fields(req.body))) {
      // A status rather than a redirect: fetch follows redirects by itself, so r.ok would be true
      // for the error page and the script would go to /home.
      res.status = 401;
      res.set_content(R"({"ok": false})", "application/json");
      return;
    }
    set_session_cookie(res);
    res.set_content(R"({"ok": true})", "application/json");
  });
  // The check is that of /api/session, but the token in the body is all a success returns; the
  // page's script has to store it.
  server.post("/api/token", [account](const httplib::Request& req, httplib::Response& res) {
    if (!accepted(account, json_fields(req.body))) {
      res.status = 401;
      res.set_content(R"({"ok": false})", "application/json");
      return;
    }
    res.set_content(R"({"token": "tk-1f2e3d"})", "application/json");
  });

  server.get("/click/login", [](const httplib::Request&, httplib::Response& res) {
    page(res, "로그인", SCRIPTED_FORM);
  });
  server.get("/busy/login", [](const httplib::Request&, httplib::Response& res) {
    // Controls that a looser search would pick first: a plain button and a link that
    // mention help, ahead of the real one.
    page(res, "로그인",
         std::string("<button id=\"help\" type=\"button\">도움말</button>"
                     "<a id=\"guide\" href=\"#guide\">로그인 안내</a>") +
             SCRIPTED_FORM + POLL_SCRIPT);
  });
  server.get("/busy/enter", [](const httplib::Request&, httplib::Response& res) {
    page(res, "로그인", login_form("/busy/home"));
  });
  server.get("/busy/home", [](const httplib::Request&, httplib::Response& res) {
    page(res, "새 소식",
         std::string("<p>새 소식</p><button id=\"refresh\">새로고침</button>"
                     "<script>document.getElementById('refresh').addEventListener('click',"
                     " () => fetch('/busy/clicked', {method: 'POST'}));</script>") +
             POLL_SCRIPT);
  });
  server.get("/busy/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.post("/busy/clicked", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });

  // FormData makes each named input a JSON key, so the names must match what accepted() looks for.
  // preventDefault stops the browser from also submitting the form itself and leaving the page
  // before the fetch ends.
  server.get("/token/login", [](const httplib::Request&, httplib::Response& res) {
    page(res, "로그인",
         "<form id=\"f\"><input type=\"text\" name=\"user_id\">"
         "<input type=\"password\" name=\"user_pw\"><button type=\"submit\">로그인</button></form>"
         "<script>f.addEventListener('submit', async (e) => {"
         "  e.preventDefault();"
         "  const r = await fetch('/api/token', {method: 'POST',"
         "    headers: {'Content-Type': 'application/json'},"
         "    body: JSON.stringify(Object.fromEntries(new FormData(f)))});"
         "  if (!r.ok) { location.href = '/login?error=1'; return; }"
         "  localStorage.setItem('token', (await r.json()).token);"
         "  location.href = '/app';"
         "});</script>");
  });
  // The search box sits in a form of its own: a user name typed there is not sent with the login,
  // so user_id arrives empty and the check fails.
  server.get("/search/login", [](const httplib::Request&, httplib::Response& res) {
    page(res, "로그인",
         login_form("/home",
                    "<header><button type=\"button\" id=\"menu\">메뉴</button>"
                    "<nav style=\"display: none\"><form action=\"/search\">"
                    "<input type=\"text\" name=\"q\" placeholder=\"검색\"></form></nav></header>"));
  });
  // nickname is in the same form, so text typed there fails the login even when both credentials
  // are right. novalidate lets a user name that is not an e-mail address be submitted.
  server.get("/email/login", [](const httplib::Request&, httplib::Response& res) {
    page(res, "로그인",
         "<form action=\"/session\" method=\"post\" novalidate>"
         "<input type=\"text\" name=\"nickname\" placeholder=\"별명\">"
         "<input type=\"email\" name=\"user_id\" style=\"display: none\">"
         "<input type=\"password\" name=\"user_pw\">"
         "<button type=\"submit\">로그인</button></form>");
  });
  // The first input event on the user field empties the slot, so a form sent after it has no
  // user_pw and ends at /login?error=1.
  server.get("/fragile/login", [](const httplib::Request&, httplib::Response& res) {
    page(res, "로그인",
         "<form action=\"/session\" method=\"post\">"
         "<input type=\"text\" name=\"user_id\" id=\"uid\">"
         "<span id=\"slot\"><input type=\"password\" name=\"user_pw\"></span>"
         "<button type=\"submit\">로그인</button></form>"
         "<script>uid.addEventListener('input', () => { slot.innerHTML = ''; });</script>");
  });
  server.get("/nopassword", [](const httplib::Request&, httplib::Response& res) {
    page(res, "검색",
         "<form action=\"/search\"><input type=\"text\" name=\"q\"><button>검색</button></form>");
  });
  // Sending this form cannot log in: without user_id the user flag stays false, whatever the
  // password.
  server.get("/pin", [](const httplib::Request&, httplib::Response& res) {
    page(res, "확인",
         "<form action=\"/session\" method=\"post\"><input type=\"password\" name=\"user_pw\">"
         "<button type=\"submit\">확인</button></form>");
  });
  // Neither this page nor /app looks at the cookie or the token, so loading one directly proves no
  // login.
  server.get("/home", [](const httplib::Request&, httplib::Response& res) {
    page(res, "홈", "<p>환영합니다</p>");
  });
  server.get("/app", [](const httplib::Request&, httplib::Response& res) {
    page(res, "앱", "<p>환영합니다</p>");
  });
}

}  // namespace brimlet::testkit
