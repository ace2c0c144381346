// Checks of the desktop's engine on Windows, run under Windows or Wine. Prints one line per
// check and exits 1 when any failed. Everything it talks to is its own: an HTTP server on
// 127.0.0.1 inside this program and a stand-in browser (engine_wintest_child.exe) on the
// DevTools pipe. Chromium itself is not started here.
//   engine_wintest.exe <testdata folder>
// BRIMLET_TEST_HOSTNAME, when set, is the host name the computer name must equal.

#include <winsock2.h>
// after winsock2.h
#include <windows.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "automation/browser.hpp"
#include "automation/isolation.hpp"
#include "automation/process.hpp"
#include "base/crypto.hpp"
#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/win32.hpp"
#include "core/secretbox.hpp"
#include "core/urlsafe.hpp"
#include "desktop/engine/browser_bootstrap.hpp"
#include "desktop/engine/device_api.hpp"
#include "desktop/engine/local_worker.hpp"
#include "desktop/engine/updater.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/platform/wintest_check.hpp"

namespace brimlet::desktop::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = base::http;
namespace crypto = base::crypto;
namespace win = base::win;
using namespace std::chrono_literals;
using wintest::check;
using wintest::check_equal;

// The error an action raises, as "Kind: message"; "no error" when it raises none.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    // The library's own errors carry a kind that checks can compare; other standard exceptions get
    // one fixed prefix. Anything else passes through to the caller.
    return e.kind() + ": " + e.message();
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  }
  return "no error";
}

// Passes only when the kind matches as a whole: the ": " keeps a longer kind with the same
// beginning from matching, and "no error" has no such separator, so an action that succeeds fails
// the check.
void check_error(const std::string& name, const std::function<void()>& action,
                 const std::string& kind) {
  const std::string got = error_of(action);
  check(name, got.starts_with(kind + ": "), got);
}

// Binary mode keeps line ends and every byte as stored. A file that cannot be opened gives an
// empty string, so callers that need the file to exist must test for that.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two digits make one byte: "0aff" gives 10 and 255. An odd last digit is dropped, and a pair that
// does not start with a hex digit makes std::stoi throw.
std::vector<unsigned char> from_hex(const std::string& text) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

fs::path own_folder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, length)).parent_path();
}

// Sets a variable of this process (both the system's and the C runtime's copy) for one
// scope.
class ScopedVariable {
 public:
  ScopedVariable(const std::string& name, const std::optional<std::string>& value)
      : name_(win::to_wide(name)) {
    // Copied before set() runs, because changing the environment may invalidate the pointer
    // _wgetenv returned.
    if (const wchar_t* old = _wgetenv(name_.c_str())) saved_ = old;
    set(value ? std::optional<std::wstring>(win::to_wide(*value)) : std::nullopt);
  }
  // Puts back what the constructor found. Two scopes on the same variable must nest, or the older
  // value is restored too early.
  ~ScopedVariable() { set(saved_); }
  // A copy would restore the variable a second time, at the end of its own scope.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::wstring>& value) {
    _wputenv_s(name_.c_str(), value ? value->c_str() : L"");
  }
  std::wstring name_;
  std::optional<std::wstring> saved_;
};

// A fresh folder under the temporary folder, removed at the end of the scope.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix)
      : path_(automation::detail::path_of(automation::detail::make_temp_dir(prefix))) {}
  ~TempFolder() { automation::detail::remove_tree(automation::detail::text_of(path_)); }
  // The destructor deletes the folder, so a copy would take it away from under the original.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  std::string text() const { return automation::detail::text_of(path_); }

 private:
  fs::path path_;
};

// ---- an HTTP/1.1 server on 127.0.0.1, one thread per connection, "Connection: close"

struct Seen {
  std::string method;
  std::string target;
  // The header's whole value, "Bearer " included; empty when the client sent none.
  std::string authorization;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  // When empty, no Location header is sent.
  std::string location;
  std::string content_type = "text/plain; charset=utf-8";
  // Waited out after the request is recorded and before the first byte of the answer.
  std::chrono::milliseconds delay{0};
};

const std::string INSTALLER_BYTES = [] {
  std::string bytes = "MZ";
  for (int i = 0; bytes.size() < 300000; ++i)
    bytes += static_cast<char>((i * 7919) % 251);
  return bytes;
}();

Reply reply(int status, std::string body, std::string content_type = "text/plain; charset=utf-8") {
  Reply out;
  out.status = status;
  out.body = std::move(body);
  out.content_type = std::move(content_type);
  return out;
}

Reply moved_to(std::string location) {
  Reply out = reply(302, "moved");
  out.location = std::move(location);
  return out;
}

// Chooses by the target alone; the method plays no part. It touches no shared state that changes,
// so connection threads can call it at the same time.
Reply route(const Seen& request) {
  const std::string& target = request.target;
  if (target == "/hello") return reply(200, "hello from loopback");
  // Sends the body back unchanged, so a client can compare what arrived with what it sent.
  if (target == "/echo") return reply(200, request.body);
  if (target == "/status/418") return reply(418, "short and stout");
  if (target == "/redirect") return moved_to("/hello");
  if (target == "/big") return reply(200, std::string(200000, 'x'));
  if (target == "/slow") {
    Reply late = reply(200, "late");
    // Far longer than the 500 ms read time-out that check_http_client() sets for this target.
    late.delay = 3000ms;
    return late;
  }
  if (target == "/device/ok") {
    return reply(200, R"({"ok":true,"기기":"데스크톱"})", "application/json");
  }
  // Leads to a target that would answer 200, so a client that wrongly follows shows up both in its
  // result and in the request count.
  if (target == "/device/moved") return moved_to("/device/ok");
  if (target == "/installer.exe") return reply(200, INSTALLER_BYTES, "application/octet-stream");
  return reply(404, "not here");
}

// One thread accepts and hands each connection to a thread of its own, which reads one request,
// records it and answers. The connection threads write seen_ while the checks read it, so it is
// reached only under mutex_. The constructor returns with the port already bound, so a client may
// connect at once.
class LocalServer {
 public:
  // Port 0 lets the system choose a free port, which is read back before the thread starts so
  // base() is right from the beginning.
  LocalServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalServer() {
    // Set before the knock below: accept() blocks until somebody connects, and the loop must find
    // the flag set when the knock wakes it, or it would serve the knock and block again.
    stopping_ = true;
    try {
      asio::ip::tcp::socket knock(io_);
      knock.connect({asio::ip::make_address("127.0.0.1"), port_});
    } catch (const std::exception&) {
    }
    thread_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& t : connections_)
      t.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so the caller can go through it while connection threads
  // go on adding.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Works on one snapshot; each comparison adds 0 or 1.
  std::size_t count(const std::string& target) const {
    std::size_t n = 0;
    for (const Seen& s : seen())
      n += s.target == target;
    return n;
  }

 private:
  void serve() {
    while (!stopping_) {
      // Shared with the connection's thread, which keeps the socket alive after this loop has
      // moved on to the next one.
      auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      // The destructor's knock ends here and is dropped without an answer.
      if (ec || stopping_) break;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, socket] { answer(*socket); });
    }
  }

  // Reads the head, then as much body as Content-Length declares, records the request and answers
  // it. Exceptions stop here, because one leaving a thread's function would end the program.
  void answer(asio::ip::tcp::socket& socket) {
    try {
      asio::streambuf buffer;
      // May read past the blank line, so part or all of the body can already be in the buffer.
      asio::read_until(socket, buffer, "\r\n\r\n");
      std::istream in(&buffer);
      Seen request;
      std::string line;
      std::getline(in, line);
      std::istringstream first(line);
      first >> request.method >> request.target;
      std::size_t length = 0;
      // getline() removes only the LF, so the blank line that ends the head arrives as "\r".
      while (std::getline(in, line) && line != "\r") {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Header names do not depend on case, so they are compared in lower case.
        const std::string name = base::ascii_lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' '))
          value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
          value.pop_back();
        if (name == "content-length") length = std::stoul(value);
        if (name == "authorization") request.authorization = value;
      }
      // Takes what came along with the head; the step below reads just the missing part. With a
      // length of 20 and 12 bytes here, it reads 8 more.
      std::string body(std::istreambuf_iterator<char>(in), {});
      if (body.size() < length) {
        std::string rest(length - body.size(), '\0');
        asio::read(socket, asio::buffer(rest));
        body += rest;
      }
      // Anything beyond the declared length is not part of this request.
      request.body = body.substr(0, length);
      {
        // Recorded before the answer goes out, so a client that has its answer will find its
        // request in seen(). The checks rely on this order.
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
      }
      const Reply reply = route(request);
      // Sleeps in steps of 20 ms, so a stopping server does not have to wait out the whole delay.
      for (auto waited = 0ms; waited < reply.delay && !stopping_; waited += 20ms)
        std::this_thread::sleep_for(20ms);
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
      head += "Content-Type: " + reply.content_type + "\r\n";
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
      head += "Connection: close\r\n\r\n";
      asio::write(socket, asio::buffer(head + reply.body));
      // The client may already have closed its end; by now the answer is written, so an error here
      // changes nothing.
      boost::system::error_code ignored;
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    } catch (const std::exception&) {
      // The client went away (time-out and size checks do that on purpose).
    }
  }

  // Declared before the acceptor, which is built from it, and so destroyed after it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  // Atomic because the destructor sets it while the accept thread and the connection threads read
  // it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Mutable so that seen(), which is const, can lock it.
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<Seen> seen_;
};

// ---- the checks

void check_digests(const Json& vectors) {
  for (const Json& v : vectors["sha256"]) {
    const std::string text = v["text"];
    check("SHA-256 of \"" + text.substr(0, 12) + "\" matches the published digest",
          base::sha256_hex(text) == v["hex"], base::sha256_hex(text));
    // The same text in blocks of 5 bytes checks that state carries over between updates: 12 bytes
    // go in as 5, 5 and 2. An empty text makes no update at all.
    crypto::Sha256 pieces;
    for (std::size_t at = 0; at < text.size(); at += 5)
      pieces.update(std::string_view(text).substr(at, 5));
    check("SHA-256 piece by piece gives the same digest", crypto::hex(pieces.finish()) == v["hex"]);
  }
  for (const Json& v : vectors["hmac_sha256"]) {
    const auto key = from_hex(v["key_hex"]);
    const std::string got = crypto::hex(
        crypto::hmac_sha256(std::string(key.begin(), key.end()), v["text"].get<std::string>()));
    check("HMAC-SHA-256 with a " + std::to_string(key.size()) + "-byte key matches RFC 4231",
          got == v["hex"], got);
  }
  for (const Json& v : vectors["aes256gcm"]) {
    const auto key = from_hex(v["key_hex"]), nonce = from_hex(v["nonce_hex"]);
    const auto plaintext = from_hex(v["plaintext_hex"]);
    // The caller sizes both outputs: GCM ciphertext is as long as its plaintext, and the tag is
    // kept apart from it.
    std::vector<unsigned char> ciphertext(plaintext.size()), tag(crypto::GCM_TAG_SIZE);
    crypto::gcm_seal(key, nonce, plaintext, ciphertext, tag);
    check("AES-256-GCM of " + std::to_string(plaintext.size()) + " bytes matches the vector",
          crypto::hex(ciphertext) == v["ciphertext_hex"] && crypto::hex(tag) == v["tag_hex"],
          crypto::hex(ciphertext) + " / " + crypto::hex(tag));
    // opened is compared only after gcm_open() has accepted the tag.
    std::vector<unsigned char> opened(ciphertext.size());
    check("AES-256-GCM opens the vector",
          crypto::gcm_open(key, nonce, ciphertext, tag, opened) && opened == plaintext);
    // One flipped bit is enough: the tag covers the whole message, so opening must fail although
    // key, nonce and ciphertext are still right.
    tag[0] ^= 1;
    check("AES-256-GCM refuses an altered tag",
          !crypto::gcm_open(key, nonce, ciphertext, tag, opened));
  }
}

// The stored payloads hold the format to fixed data, which a round trip alone cannot do: a change
// made to both encrypt and decrypt would still agree with itself. The rest uses fresh random keys.
void check_secret_box(const Json& vectors) {
  for (const Json& v : vectors["secretbox"]) {
    const auto key = from_hex(v["key_hex"]);
    const std::string payload = v["payload"];
    check("the secret box opens a payload sealed elsewhere",
          core::secretbox::decrypt(key, payload) == v["plaintext"].get<std::string>());
  }
  std::vector<unsigned char> key(core::secretbox::KEY_SIZE), other(core::secretbox::KEY_SIZE);
  crypto::random_bytes(key);
  crypto::random_bytes(other);
  const std::string secret = "세션 쿠키: sid=abc123";
  const std::string sealed = core::secretbox::encrypt(key, secret);
  check("the secret box round trip gives the secret back",
        core::secretbox::decrypt(key, sealed) == secret);
  // Equal secrets under one key must not give equal payloads, or a reader of the stored text could
  // tell that they are the same.
  check("the secret box seals differently each time",
        core::secretbox::encrypt(key, secret) != sealed);
  check_error(
      "the secret box refuses another key", [&] { core::secretbox::decrypt(other, sealed); },
      "InvalidTag");
  std::string altered = sealed;
  // Always a real change that keeps the length: an 'A' becomes 'B', any other character becomes
  // 'A'.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  check_error(
      "the secret box refuses an altered payload", [&] { core::secretbox::decrypt(key, altered); },
      "InvalidTag");
}

void check_random() {
  // A set keeps one copy of equal draws, so 16 entries after 16 draws means that no two were
  // alike.
  std::set<std::string> seen;
  bool any_zero_run = false;
  for (int i = 0; i < 16; ++i) {
    std::vector<unsigned char> bytes(32);
    crypto::random_bytes(bytes);
    // A single draw left at zeros would still be distinct from the others, so it is looked for
    // separately.
    any_zero_run = any_zero_run || bytes == std::vector<unsigned char>(32, 0);
    seen.insert(crypto::hex(bytes));
  }
  check("random bytes differ from draw to draw", seen.size() == 16 && !any_zero_run);
}

void check_regex_and_json() {
  const auto price = base::regex_search(R"((\d[\d,]*)\s*원)", "판매가 12,900 원 (무료배송)");
  // Group 1 holds the digits and commas without the currency sign or the space before it.
  check("a regex finds a Korean price", price && price->group(1) == "12,900");
  check("regex \\w takes Hangul", base::regex_fullmatch(R"(\w+)", "브림렛").has_value());
  check("a regex matches without regard to case",
        base::regex_search("brimlet", "BRIMLET desktop", base::RegexFlags::caseless).has_value());
  // The nested repeats can divide forty letters in about 2^40 ways, and the final "!" makes each
  // of them fail. The check passes only if the matcher gives up and reports no match.
  check("a catastrophic pattern counts as no match",
        !base::regex_search("(a+)+$", std::string(40, 'a') + "!").has_value());

  const Json parsed =
      base::parse_json(R"({"이름":"브림렛","n":12345678901234,"list":[1,2.5,null]})");
  // 12345678901234 does not fit in 32 bits, so a narrowed number would be noticed.
  check("JSON reads Korean names and large integers",
        parsed["이름"] == "브림렛" && parsed["n"].get<std::int64_t>() == 12345678901234LL);
  // Compares the parsed values rather than the text, so spacing does not matter.
  check("JSON writes back what it read", base::parse_json(base::dumps(parsed)) == parsed);
  check_error(
      "JSON refuses a broken text", [] { base::parse_json("{\"a\":"); }, "ValueError");
}

void check_url_gate() {
  // The one case here that needs a name resolved; the others are address literals.
  check("the URL gate refuses a name that resolves to loopback",
        !core::urlsafe::is_safe_url("http://localhost/"));
  check("the URL gate refuses a private address", !core::urlsafe::is_safe_url("http://10.1.2.3/"));
  check("the URL gate refuses the metadata address",
        !core::urlsafe::is_safe_url("http://169.254.169.254/latest/meta-data"));
  check("the URL gate accepts a public address literal",
        core::urlsafe::is_safe_url("http://93.184.216.34/"));
}

// Limits short enough that a hanging server fails a check instead of stalling the run. Callers
// change single fields to provoke one behaviour at a time.
http::Request request_to(const LocalServer& server, const std::string& path) {
  http::Request request;
  request.url = server.base() + path;
  request.connect_timeout = 5s;
  request.read_timeout = 5s;
  request.total_timeout = 10s;
  return request;
}

void check_http_client(const LocalServer& server) {
  const http::Response hello = http::perform(request_to(server, "/hello"));
  check("GET answers 200 with the body", hello.status == 200 && hello.body == "hello from loopback",
        std::to_string(hello.status) + " " + hello.body);

  http::Request post = request_to(server, "/echo");
  post.method = "POST";
  post.body = "이름=브림렛&n=1";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  check("POST sends its body", http::perform(post).body == *post.body);

  http::Request teapot = request_to(server, "/status/418");
  // The same request is sent twice, with only this flag changed, so the difference in outcome
  // comes from the flag.
  teapot.raise_for_status = false;
  check("a status of 400 or more is the answer when asked", http::perform(teapot).status == 418);
  teapot.raise_for_status = true;
  check_error(
      "a status of 400 or more fails by default", [&] { http::perform(teapot); }, "HTTPError");

  // The answer's url is the address finally reached, which shows that the second request was made.
  const http::Response moved = http::perform(request_to(server, "/redirect"));
  check("a redirect is followed",
        moved.body == "hello from loopback" && moved.url == server.base() + "/hello", moved.url);
  http::Request not_followed = request_to(server, "/redirect");
  not_followed.max_redirects = 0;
  check("with no redirects allowed the redirect is the answer",
        http::perform(not_followed).status == 302);

  http::Request big = request_to(server, "/big");
  // The server sends 200000 bytes for this target, 200 times the cap.
  big.max_body_bytes = 1000;
  check_error(
      "a body over the size cap fails", [&] { http::perform(big); }, "ConnectionError");

  http::Request slow = request_to(server, "/slow");
  slow.read_timeout = 500ms;
  const auto started = std::chrono::steady_clock::now();
  check_error(
      "a peer that does not answer in time fails", [&] { http::perform(slow); }, "TimeoutError");
  // The limit lies between the 500 ms time-out and the server's 3000 ms delay, so a client that
  // waited for the late answer would fail here.
  check("the time-out comes on time", std::chrono::steady_clock::now() - started < 2500ms);

  // The gate must refuse before a request is written, so the server's record must not grow.
  const std::size_t before = server.seen().size();
  http::Request gated = request_to(server, "/hello");
  gated.gate = core::urlsafe::assert_public_address;
  check_error(
      "the connection gate refuses loopback", [&] { http::perform(gated); }, "UnsafeUrlError");
  check("a refused connection sends nothing", server.seen().size() == before);
}

void check_device_api(const LocalServer& server) {
  const Json answer =
      device_api::_call(server.base(), "/device/ok", "dk_test_secret", Json{{"상태", "대기"}});
  check("a device call answers the parsed JSON",
        answer["ok"] == true && answer["기기"] == "데스크톱", answer.dump());
  // back() is the call just made: the checks send one request at a time, and the server records
  // each before answering.
  const std::vector<Seen> seen = server.seen();
  check("a device call carries the bearer key",
        !seen.empty() && seen.back().authorization == "Bearer dk_test_secret");
  check("a device call posts its body as JSON",
        !seen.empty() && base::parse_json(seen.back().body) == Json{{"상태", "대기"}},
        seen.empty() ? "" : seen.back().body);

  // Counted before the call. If the redirect were followed, the bearer key would reach the second
  // target and this count would rise.
  const std::size_t reached = server.count("/device/ok");
  const std::string moved = error_of([&] {
    device_api::_call(server.base(), "/device/moved", "dk_test_secret", std::nullopt, 5000ms);
  });
  check("a device call does not follow a redirect",
        moved.starts_with("HTTPError: ") && server.count("/device/ok") == reached, moved);
  check("no error text carries the key", moved.find("dk_test_secret") == std::string::npos);
}

void check_updater(const LocalServer& server, const TempFolder& data) {
  // Set before the first updater call, so the downloads land in the temporary folder and not in
  // the user's own.
  ScopedVariable local("LOCALAPPDATA", data.text());
  const std::string digest = base::sha256_hex(INSTALLER_BYTES);
  updater::Manifest manifest{"99.0.0", server.base() + "/installer.exe", digest, ""};
  const std::string wrong = error_of([&] {
    // The address and the bytes are good and only the digest is wrong, so the failure must come
    // from the comparison. The text is searched for "sha256" to tell it from a network error.
    updater::download({"98.0.0", manifest.url, std::string(64, '0'), ""});
  });
  check("a download whose digest does not match fails", wrong.find("sha256") != std::string::npos,
        wrong);
  std::size_t left = 0;
  // With an error code, a download folder that does not exist counts as zero files instead of
  // ending the run.
  std::error_code code;
  for (fs::directory_iterator it(updater::dl_dir(), code), end; !code && it != end;
       it.increment(code))
    ++left;
  check("a failed download leaves no file behind", left == 0);

  fs::path installer;
  // Assigned inside the action, so a failed download is reported with its error text by the next
  // check.
  const std::string failure = error_of([&] { installer = updater::download(manifest); });
  check("the installer downloads", failure == "no error", failure);
  check("the downloaded installer is the served file", slurp(installer) == INSTALLER_BYTES);
  check("its digest is checked on disk", updater::_sha256(installer) == digest);
  const auto waiting = updater::pending();
  // The pending entry must name both the version from the manifest and the very file that
  // download() returned.
  check("the verified installer is pending",
        waiting && waiting->version == "99.0.0" && waiting->path == installer);
}

void check_local_worker(const TempFolder& data) {
  // Must come before the first load, which has to find no configuration: a real one in the user's
  // profile would spoil that check and be overwritten by the save.
  ScopedVariable roaming("APPDATA", data.text());
  check("no configuration before one is saved", local_worker::load_config().is_null());
  // Saved with a trailing slash and read back without one. The key ends in a Hangul letter, so a
  // lossy text conversion on the way to disk and back would show.
  local_worker::save_config("http://127.0.0.1:9/", "dk_saved_secret_키");
  const std::string on_disk = slurp(local_worker::config_path());
  // A missing file also reads as empty and would trivially not contain the key, so emptiness is
  // ruled out first.
  check("the device key is not on disk in clear",
        !on_disk.empty() && on_disk.find("dk_saved_secret") == std::string::npos);
  const Json config = local_worker::load_config();
  check("the configuration reads back",
        config.is_object() && config.value("server_url", "") == "http://127.0.0.1:9" &&
            config.value("key", "") == "dk_saved_secret_키",
        config.dump());

  const std::string name = local_worker::device_name();
  // The prefix alone is not enough; some name must follow it.
  check("the device is named after the computer",
        name.starts_with("데스크톱: ") && name.size() > std::string("데스크톱: ").size(), name);
  // Skipped when the variable is unset or empty. Case is ignored because Windows may report the
  // computer's name in capitals.
  if (const char* expected = std::getenv("BRIMLET_TEST_HOSTNAME"); expected && *expected) {
    check("the device name holds the computer's name",
          base::ascii_lower(name).find(base::ascii_lower(expected)) != std::string::npos, name);
  }
}

// Builds the folder up step by step, so each check differs from the one before by a single thing:
// nothing there, then the build folder, then the program in it.
void check_browser_folder(const TempFolder& data) {
  ScopedVariable local("LOCALAPPDATA", data.text());
  check("no browser is ready in an empty folder", !browser_bootstrap::is_ready());
  const fs::path shell = browser_bootstrap::browsers_dir() / "chromium_headless_shell-1179" /
                         "chrome-win" / "headless_shell.exe";
  fs::create_directories(shell.parent_path());
  check("a build folder without the program is not ready", !browser_bootstrap::is_ready());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // scan. is_ready() goes by name and file kind, so the content does not matter.
  std::ofstream(shell, std::ios::binary) << "MZ";
  check("the headless shell in its build folder is ready", browser_bootstrap::is_ready());
}

// The stand-in browser through the library's own launch: its pipe, job, profile folder and
// environment, and close.
void check_browser_launch(const TempFolder& data) {
  // Both variables exist in this process, so a child that simply inherited the environment would
  // have them.
  ScopedVariable check_variable("BRIMLET_PIPE_CHECK", "보임");
  ScopedVariable secret_variable("BRIMLET_PIPE_SECRET", "not for the browser");
  const std::string executable =
      automation::detail::text_of(own_folder() / L"engine_wintest_child.exe");
  asio::io_context io;
  Json echoed;
  std::string version, failure = "did not run";
  bool closed_cleanly = false;
  automation::LaunchOptions options;
  options.executable = executable;
  // A Windows command line is one string that the child splits again. A space, inner quotes and a
  // trailing backslash are the cases that come out changed when the quoting is wrong.
  options.args = {"--lang=ko", "with space", "say \"hi\"", "trailing\\"};
  options.timeout = automation::Millis{15000};
  // The coroutine and its handler hold references to the locals above; io.run() returns only when
  // the work is done, so these outlive both.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto browser = co_await automation::Browser::launch(options);
        version = browser->version();
        echoed = co_await browser->send("Echo.start");
        co_await browser->close();
        // Reached only when close() came back without an error.
        closed_cleanly = true;
      },
      [&](std::exception_ptr error) {
        // An empty text means success. The initial "did not run" stays if this handler is never
        // called, so that case fails as well.
        failure = error ? error_of([&] { std::rethrow_exception(error); }) : "";
      });
  io.run();
  check("the stand-in browser launches over the pipe", failure.empty() && version == "PipeEcho/1.0",
        failure);
  const Json args = echoed.value("args", Json::array());
  // Counted from the end, so arguments that the launch puts in front do not matter.
  check("the browser gets its arguments as written",
        args.size() > 4 && args[args.size() - 3] == "with space" &&
            args[args.size() - 2] == "say \"hi\"" && args.back() == "trailing\\",
        args.dump());
  check("the browser's standard handles are open", echoed.value("standard_open", false));
  check("the browser sees what passes", echoed.value("systemroot", Json()).is_string());
  check("the browser does not see the rest of our environment",
        echoed.value("check", Json()).is_null() && echoed.value("secret", Json()).is_null(),
        echoed.dump());
  const std::string temp = echoed.value("temp", "");
  check("the browser's temporary folder is its own",
        temp.find(std::string(automation::BROWSER_FOLDER_PREFIX)) != std::string::npos, temp);
  check("the browser closes", closed_cleanly);
  // The temporary folder lies inside the browser's own folder, so its parent is the one that must
  // be gone. An empty answer would prove nothing and is ruled out.
  check("its folder is removed on close",
        !temp.empty() && !fs::exists(automation::detail::path_of(temp).parent_path()));
  (void)data;
}

void check_folder_marks() {
  // A prefix of its own keeps other programs' folders out of the sweep. The counts below expect no
  // other unmarked folder under this prefix.
  const std::string prefix = "brimlet-wintest-mark-";
  const std::string folder = automation::detail::make_temp_dir(prefix);
  const int hold = automation::detail::hold_folder(folder);
  check("a folder can be marked in use", hold >= 0);
  check("a marked folder is left alone",
        automation::detail::remove_abandoned_folders(prefix) == 0 &&
            fs::is_directory(automation::detail::path_of(folder)));
  // Releases the mark but leaves the folder, which is the state an owner that ended without
  // cleaning up would leave. The same sweep must now remove exactly one.
  automation::detail::let_go_folder(hold);
  check("an abandoned folder is removed",
        automation::detail::remove_abandoned_folders(prefix) == 1 &&
            !fs::exists(automation::detail::path_of(folder)));
}

// A missing file reads as empty text, which is not JSON, so the run stops in main's handler.
Json read_vectors(const std::string& testdata) {
  const std::string text = slurp(automation::detail::path_of(testdata) / "crypto_vectors.json");
  return base::parse_json(text, "crypto_vectors.json");
}

}  // namespace
}  // namespace brimlet::desktop::engine

int main(int argc, char** argv) {
  using namespace brimlet::desktop::engine;
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_wintest <testdata folder>\n");
    // Status 2 sets a wrong call apart from failed checks, which give 1.
    return 2;
  }
  try {
    const brimlet::Json vectors = read_vectors(argv[1]);
    check_digests(vectors);
    check_secret_box(vectors);
    check_random();
    check_regex_and_json();
    check_url_gate();
    {
      // The block ends the server, and joins its threads, before the remaining checks, which do
      // not use it. The updates folder is declared later and so removed first.
      LocalServer server;
      check_http_client(server);
      check_device_api(server);
      TempFolder updates("brimlet-wintest-updates-");
      check_updater(server, updates);
    }
    TempFolder roaming("brimlet-wintest-roaming-");
    check_local_worker(roaming);
    TempFolder local("brimlet-wintest-local-");
    check_browser_folder(local);
    check_browser_launch(local);
    check_folder_marks();
  } catch (const std::exception& e) {
    // The bare throw is valid because the handler is still active; it lets error_of() name the
    // error's kind. An exception skips the checks that remain, so it is recorded as a failed check
    // itself.
    check("the checks ran to the end", false, error_of([&] { throw; }));
  }
  // Outside the try block, so the result is reported after an early end too.
  return brimlet::desktop::wintest::finish();
}
