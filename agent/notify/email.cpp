/*
 * Sends one notification as an e-mail through libcurl. _send_email reads and checks the settings,
 * composes the message with build_email and hands it to smtp_send, which runs a single blocking
 * exchange on a fresh connection. During that exchange libcurl calls back for the message bytes
 * and for the certificate store, and both callbacks work on one Upload that lives on smtp_send's
 * stack. Between deliveries the code keeps the result of libcurl's initialisation and a set of
 * trusted roots, the latter shared by threads under a mutex. Missing host or password settings
 * give false, while other failures leave as exceptions.
 */
#include "agent/notify/email.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "agent/notify/message.hpp"
#include "agent/notify/mime.hpp"
#include "agent/notify/text.hpp"
#include "base/base64.hpp"
#include "base/mutex.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

namespace brimlet::notify {
namespace {

// The whole exchange may take this many single time limits at most: a peer that answers
// each step just in time cannot hold a delivery for ever.
constexpr int WHOLE_EXCHANGE_FACTOR = 6;

// ---- settings -----------------------------------------------------------------------------

struct SmtpSettings {
  std::string host;
  int port = DEFAULT_SMTP_PORT;
  std::string user;
  std::string password;
  std::string from;
  std::optional<std::string> ca_file;
  int timeout = DEFAULT_TIMEOUT_SECONDS;

  SmtpSettings() = default;
  // Not copyable, so that no second copy of the password arises that the destructor would not
  // wipe.
  SmtpSettings(const SmtpSettings&) = delete;
  SmtpSettings& operator=(const SmtpSettings&) = delete;
  ~SmtpSettings() { base::wipe(password); }
};

// Unset means the default port, but a value that does not read as 1 to 65535 is an error: falling
// back to 587 would hide a typing mistake.
int port_setting() {
  const std::optional<std::string> text = base::settings::get(SMTP_PORT_VARIABLE);
  if (!text) return DEFAULT_SMTP_PORT;
  const std::optional<int> port = base::settings::whole_number(*text, 1, 65535);
  if (!port) throw ValueError(fmt::format("{} is not a port number", SMTP_PORT_VARIABLE));
  return *port;
}

// The host is pasted unescaped into the URL in smtp_send, so characters that would end or shift
// its host part are refused: in "a@b" libcurl would take "a" for a user name. The colon stays
// allowed because IPv6 addresses need it.
void check_host(std::string_view host) {
  const bool bad = std::any_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x7F || std::string_view("/?#@\\").find(c) != std::string_view::npos;
  });
  if (bad) throw ValueError(fmt::format("{} is not a host name", SMTP_HOST_VARIABLE));
}

// ---- libcurl ------------------------------------------------------------------------------

void ensure_curl() {
  // A function-local static is initialised once even when several threads arrive together. The
  // result is kept, so after a failure every later delivery throws too.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK)
    throw RuntimeError(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc));
}

struct EasyFree {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// What the two libcurl callbacks share: read_message advances sent through data, use_roots hands
// over roots. Both data and roots are borrowed and must outlive curl_easy_perform.
struct Upload {
  std::string_view data;
  std::size_t sent = 0;
  X509_STORE* roots = nullptr;
};

// ---- trusted roots ------------------------------------------------------------------------

struct StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using Roots = std::shared_ptr<X509_STORE>;

// How long a loaded set of roots serves before the files are read again.
constexpr auto ROOTS_MAX_AGE = std::chrono::hours(1);

// Tells whether the cached roots still fit: another path or another modification time makes the
// keys unequal.
struct RootsKey {
  std::optional<std::string> ca_file;
  std::filesystem::file_time_type changed{};
  bool operator==(const RootsKey&) const = default;
};

RootsKey roots_key(const std::optional<std::string>& ca_file) {
  RootsKey key{ca_file, {}};
  std::error_code ec;
  // The error code keeps a missing file from throwing here. load_roots then reports it with the
  // name of the setting.
  if (ca_file) key.changed = std::filesystem::last_write_time(*ca_file, ec);
  return key;
}

Roots load_roots(const std::optional<std::string>& ca_file) {
  Roots store(X509_STORE_new(), StoreFree{});
  if (!store) throw std::bad_alloc();
  if (X509_STORE_set_default_paths(store.get()) != 1) {
    throw RuntimeError("cannot load the system's trusted certificates");
  }
  // Adds to the same store, so the file's certificates extend the system's roots and do not
  // replace them.
  if (ca_file && X509_STORE_load_file(store.get(), ca_file->c_str()) != 1) {
    ERR_clear_error();
    throw ValueError(
        fmt::format("{} names no readable PEM file of certificates", SMTP_CA_FILE_VARIABLE));
  }
  // OpenSSL's error queue belongs to the thread and may hold entries even after success. Left
  // there, they could be taken for the failure of a later OpenSSL call.
  ERR_clear_error();
  return store;
}

// The system's roots and those of the CA file setting. Reading the system's bundle costs
// tens of milliseconds, too much for every message: a set is kept for an hour, or until the
// setting or its file changes.
Roots trusted_roots(const std::optional<std::string>& ca_file) {
  static base::Mutex mutex;
  static Roots cached BRIMLET_GUARDED_BY(mutex);
  static RootsKey cached_key BRIMLET_GUARDED_BY(mutex);
  static std::chrono::steady_clock::time_point loaded_at BRIMLET_GUARDED_BY(mutex);
  // Taken before the files are read: if the CA file changes during the load, the stored key
  // carries the older time and the next call loads again.
  const RootsKey key = roots_key(ca_file);
  const auto now = std::chrono::steady_clock::now();
  base::MutexLock lock(mutex);
  if (!cached || !(cached_key == key) || now - loaded_at > ROOTS_MAX_AGE) {
    // If this throws, the old set and its key both stay as they were, so a later call with the new
    // key tries again. The lock is held meanwhile, and other deliveries wait instead of loading
    // the same files.
    cached = load_roots(ca_file);
    cached_key = key;
    loaded_at = now;
  }
  // The caller gets its own reference, so a set replaced by another thread lives on until the
  // exchange using it has ended.
  return cached;
}

// Copies the next piece of the message and returns its length; 0 tells libcurl that the upload is
// complete. With 100000 bytes and a buffer of 65536, the calls return 65536, 34464 and 0.
std::size_t read_message(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->sent);
  std::memcpy(buffer, upload->data.data() + upload->sent, n);
  upload->sent += n;
  return n;
}

// Verification uses our roots (libcurl is told to load none of its own).
CURLcode use_roots(CURL*, void* ssl_ctx, void* user) {
  const auto* upload = static_cast<Upload*>(user);
  // The set1 form takes a reference of its own, so freeing the SSL context does not take away the
  // one that smtp_send holds.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), upload->roots);
  return CURLE_OK;
}

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Close on exec: browsers the agent starts must not inherit the connection.
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type libcurl
// expects: hence 1L and the casts to long at the calls. A refused option ends the delivery, so the
// exchange cannot run without, say, its TLS requirement.
template <class T>
void set(CURL* easy, CURLoption option, T value) {
  if (const CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) {
    throw RuntimeError(std::string("cannot set up the SMTP exchange: ") + curl_easy_strerror(rc));
  }
}

// An error text from which the password, and the forms in which it travels in a login, are
// removed: a server may echo what it was sent.
std::string without_secrets(std::string text, const SmtpSettings& smtp) {
  if (smtp.password.empty()) return text;
  // The layout of a PLAIN login: NUL, user, NUL, password. The first NUL is built as a string of
  // length one because a literal would end at it.
  std::string plain_login = std::string(1, '\0') + smtp.user + '\0' + smtp.password;
  // The password as it is, in base64 as the LOGIN method sends it, and inside the base64 of a
  // whole PLAIN login, where its own base64 form need not appear.
  const std::string forms[] = {smtp.password, base::base64_encode(smtp.password),
                               base::base64_encode(plain_login)};
  base::wipe(plain_login);
  for (const std::string& form : forms) {
    if (!form.empty()) text = base::replace_all(text, form, "***");
  }
  return text;
}

// Sets up and runs one exchange, returning only when libcurl reports success. The strings, lists
// and buffers handed to libcurl are locals or arguments, so they last through curl_easy_perform.
void smtp_send(const SmtpSettings& smtp, const std::string& to, std::string_view message) {
  ensure_curl();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) throw RuntimeError("cannot start an SMTP exchange");
  CURL* e = easy.get();
  const bool implicit_tls = smtp.port == IMPLICIT_TLS_PORT;
  const std::string host = smtp.host.find(':') != std::string::npos && !smtp.host.starts_with('[')
                               ? "[" + smtp.host + "]"
                               : smtp.host;
  const std::string url =
      fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", host, smtp.port);
  const std::string from = "<" + smtp.from + ">";
  std::unique_ptr<curl_slist, SlistFree> rcpt(curl_slist_append(nullptr, ("<" + to + ">").c_str()));
  if (!rcpt) throw std::bad_alloc();
  const Roots roots = trusted_roots(smtp.ca_file);
  Upload upload{message, 0, roots.get()};
  // Starts empty, so that an empty text after a failure shows that libcurl wrote no detail and the
  // general text of the code is used.
  char error_text[CURL_ERROR_SIZE] = {};

  set(e, CURLOPT_URL, url.c_str());
  set(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  set(e, CURLOPT_ERRORBUFFER, error_text);
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_PROXY, "");
  set(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  set(e, CURLOPT_SSL_VERIFYPEER, 1L);
  set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  set(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(e, CURLOPT_SSL_CTX_FUNCTION, &use_roots);
  set(e, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&upload));
  set(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  set(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(smtp.timeout));
  set(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(smtp.timeout));
  set(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(smtp.timeout));
  set(e, CURLOPT_TIMEOUT, static_cast<long>(smtp.timeout) * WHOLE_EXCHANGE_FACTOR);
  set(e, CURLOPT_FRESH_CONNECT, 1L);
  set(e, CURLOPT_FORBID_REUSE, 1L);
  // Without a user name no login is attempted, although _send_email still asks for a password
  // setting.
  if (!smtp.user.empty()) {
    set(e, CURLOPT_USERNAME, smtp.user.c_str());
    set(e, CURLOPT_PASSWORD, smtp.password.c_str());
  }
  set(e, CURLOPT_MAIL_FROM, from.c_str());
  set(e, CURLOPT_MAIL_RCPT, rcpt.get());
  set(e, CURLOPT_UPLOAD, 1L);
  set(e, CURLOPT_READFUNCTION, &read_message);
  set(e, CURLOPT_READDATA, static_cast<void*>(&upload));
  set(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));

  // Blocks the calling thread, for up to six time limits in all: with a limit of 10 seconds, 60.
  const CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) return;
  const std::string what =
      without_secrets(error_text[0] ? error_text : curl_easy_strerror(rc), smtp);
  const std::string where = fmt::format(" ({}:{})", smtp.host, smtp.port);
  // Server text may be in any encoding, so it is made valid UTF-8. It is cleaned of the password
  // first, while its bytes still match the forms searched for.
  if (rc == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(base::to_valid_utf8(what) + where);
  throw SMTPError(base::to_valid_utf8(what) + where);
}

}  // namespace

std::string rfc2822_date(std::time_t when) {
  // Fixed English names, since the format demands them whatever the process's locale.
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  tzset();  // the zone in force now, should TZ have changed since the last call
  if (!localtime_r(&when, &local)) throw RuntimeError("cannot read the local time");
  const long offset = local.tm_gmtoff / 60;
  // The sign is written separately because division and remainder would both carry it: -12600
  // seconds are -210 minutes, magnitude 210, written as "-0330".
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", DAYS[local.tm_wday],
                     local.tm_mday, MONTHS[local.tm_mon], local.tm_year + 1900, local.tm_hour,
                     local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', magnitude / 60,
                     magnitude % 60);
}

std::string new_message_id(std::string_view sender) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw RuntimeError("the cryptographic random source failed");
  const auto at = sender.rfind('@');
  const std::string_view domain = at == std::string_view::npos ? sender : sender.substr(at + 1);
  return fmt::format("<{:02x}.{}@{}>", fmt::join(bytes, ""), std::time(nullptr), domain);
}

std::string build_email(const EmailMessage& m) {
  check_address(m.from, "the sender address");
  check_address(m.to, "the member's e-mail address");
  std::string out;
  out += fmt::format("From: {} <{}>\r\n", SENDER_NAME, m.from);
  out += fmt::format("To: {}\r\n", m.to);
  out += fmt::format("Subject: {}\r\n",
                     encode_header_text(m.subject, std::string_view("Subject").size()));
  out += fmt::format("Date: {}\r\n", rfc2822_date(m.date));
  out += fmt::format("Message-ID: {}\r\n", single_line(m.message_id));
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "\r\n";
  out += encode_body(m.body);
  return out;
}

bool _send_email(const Pending& pending, const std::string& message) {
  SmtpSettings smtp;
  const std::optional<std::string> host = base::settings::get(SMTP_HOST_VARIABLE);
  std::optional<std::string> password = base::settings::get(SMTP_PASS_VARIABLE);
  if (!host || !password) {
    if (password) base::wipe(*password);
    return false;
  }
  // From here the password belongs to smtp, whose destructor wipes it also when one of the checks
  // below throws.
  smtp.password = std::move(*password);
  smtp.host = *host;
  check_host(smtp.host);
  smtp.port = port_setting();
  smtp.user = base::settings::get(SMTP_USER_VARIABLE).value_or("");
  smtp.from = base::settings::get(SMTP_FROM_VARIABLE).value_or(smtp.user);
  smtp.ca_file = base::settings::get(SMTP_CA_FILE_VARIABLE);
  smtp.timeout = timeout_seconds();
  if (smtp.from.empty()) {
    throw ValueError(
        fmt::format("no sender address: set {} or {}", SMTP_FROM_VARIABLE, SMTP_USER_VARIABLE));
  }
  if (pending.email.empty()) throw ValueError("the member has no e-mail address");

  EmailMessage email{smtp.from, pending.email,      email_subject(pending.payload),
                     message,   std::time(nullptr), new_message_id(smtp.from)};
  // The built message is a temporary that lives until smtp_send returns, which is as long as the
  // view of it in Upload is used.
  smtp_send(smtp, pending.email, build_email(email));
  return true;
}

}  // namespace brimlet::notify
