/*
 * Finds, downloads, verifies and starts a newer installer for the running program. One check goes
 * from the service's manifest through a version comparison to a download, whose SHA-256 must match
 * before the file gets its final name and a record in pending.json. The outcome is kept in memory
 * under _lock, where ready() finds it; pending() rebuilds the same answer from the record on disk.
 * Either result can go to apply(), which checks the file again before it starts it. A background
 * thread repeats the check at an interval and announces a version once until a different one is
 * ready.
 */
#include "desktop/engine/updater.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/url/parse.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"
#include "core/urlsafe.hpp"
#include "desktop/engine/version.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/platform/process.hpp"

namespace brimlet::desktop::engine::updater {
namespace fs = std::filesystem;
namespace http = base::http;

namespace {

// Prefix and suffix both build the name and recognise old files in clear_installers, so version
// 1.2.3 is stored as Brimlet-Setup-1.2.3.exe. After a change here, files under the former name are
// no longer cleared.
constexpr std::string_view INSTALLER_PREFIX = "Brimlet-Setup-";
constexpr std::string_view INSTALLER_SUFFIX = ".exe";
constexpr std::size_t MAX_PENDING_BYTES = 64u << 10;

base::Mutex _lock;
// There is no "path" member until a check first reaches "ready". It then stays through later
// checks, so a path counts only together with the status.
Json state_ BRIMLET_GUARDED_BY(_lock) = {{"status", "idle"},
                                         {"current", std::string(version::VERSION)},
                                         {"version", nullptr},
                                         {"notes", ""},
                                         {"error", ""}};
// What the last check verified; ready() hands it out while the state still shows it.
std::optional<Pending> verified_ BRIMLET_GUARDED_BY(_lock);

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Error os_error(std::string_view what, const fs::path& path, const std::error_code& code = {}) {
  std::string message = std::string(what) + " " + utf8(path);
  if (code) message += ": " + code.message();
  return Error("OSError", std::move(message));
}

// The char8_t string makes the path constructor read the bytes as UTF-8; a plain char string would
// be read in the system code page on Windows. Undoes utf8().
fs::path from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Where a URL points: its host (lower case) and port, default ports written out. nullopt
// for anything but an absolute http or https URL with a host.
struct NetworkLocation {
  std::string host;
  std::uint32_t port = 0;
  bool operator==(const NetworkLocation&) const = default;
};

// Writing out the default port makes an https address without a port equal to the same host with
// :443. The same host under plain http gets port 80 and so differs.
std::optional<NetworkLocation> network_location(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const std::string scheme = base::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  NetworkLocation location{base::ascii_lower(parsed->host()), scheme == "https" ? 443u : 80u};
  if (location.host.empty()) return std::nullopt;
  if (parsed->has_port() && !parsed->port().empty()) {
    const std::string_view port = parsed->port();
    // Five digits reach at most 99999, so the sum below cannot overflow 32 bits; 65536 to 99999
    // are then refused by the range check.
    if (port.size() > 5) return std::nullopt;
    std::uint32_t number = 0;
    for (const char c : port)
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
    if (number > 65535) return std::nullopt;
    location.port = number;
  }
  return location;
}

// Characters a Windows file name cannot hold, and control characters (C0, DEL, C1).
bool fits_file_name(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool valid = true;
    // The control ranges are tested on code points, not bytes: bytes 0x80 to 0x9F also occur
    // inside ordinary UTF-8 characters.
    const char32_t c = base::next_code_point(text, pos, valid);
    if (!valid || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    // Both slashes are in this set, so a version that passes cannot add a folder to the path
    // installer_path builds. Empty text passes; fetch_latest and pending exclude it through
    // required_text.
    if (std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos) return false;
  }
  return true;
}

// Either case is accepted because digests are lowered before they are compared.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A text member that is present and not empty; nullopt otherwise (a wrong type included).
std::optional<std::string> required_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// Notes are optional and never stop an update: absent or null gives empty text, and a value of
// another type, such as a list, is shown as its JSON.
std::string notes_of(const Json& object) {
  const auto it = object.find("notes");
  if (it == object.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : base::dumps(*it);
}

std::string user_agent() {
  return version::product_token();
}

// The version must have passed fits_file_name; download and pending check it before they get here.
fs::path installer_path(std::string_view version) {
  return dl_dir() / from_utf8(std::string(INSTALLER_PREFIX) + std::string(version) +
                              std::string(INSTALLER_SUFFIX));
}

// Appending with += extends the file name, giving Brimlet-Setup-1.2.3.exe.part in the same folder,
// so the later rename need not cross volumes.
fs::path part_path(const fs::path& target) {
  fs::path part = target;
  part += ".part";
  return part;
}

// Older installers and partial downloads; failures to delete are ignored.
void clear_installers() {
  std::error_code code;
  for (fs::directory_iterator it(dl_dir(), code), end; !code && it != end; it.increment(code)) {
    const std::string name = utf8(it->path().filename());
    // The suffix is searched for anywhere after the prefix, so names ending in .exe.part match
    // too. pending.json lacks the prefix and is left alone.
    if (name.starts_with(INSTALLER_PREFIX) &&
        name.find(INSTALLER_SUFFIX, INSTALLER_PREFIX.size()) != std::string::npos) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Collects the body into the part file in pieces of PIECE_BYTES.
class PartWriter {
 public:
  explicit PartWriter(const fs::path& path) : path_(path), out_(path, std::ios::binary) {
    if (!out_) throw os_error("cannot create", path_);
    buffer_.reserve(PIECE_BYTES);
  }

  void add(std::string_view bytes) {
    while (!bytes.empty()) {
      // The buffer is flushed as soon as it is full, so there is always room for at least one byte
      // and the loop ends. If a piece were 10 bytes and 8 were held, adding 15 would take 2 and
      // flush, take 10 and flush, and keep 3.
      const std::size_t n = std::min(bytes.size(), PIECE_BYTES - buffer_.size());
      buffer_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (buffer_.size() == PIECE_BYTES) flush();
    }
  }

  // Drops what was collected: the body of a redirect response, which is not the file.
  void restart() {
    buffer_.clear();
    out_.close();
    // Truncating removes pieces already flushed to disk, which clearing the buffer alone would
    // leave at the head of the installer. A successful open also resets the stream's error flags.
    out_.open(path_, std::ios::binary | std::ios::trunc);
    if (!out_) throw os_error("cannot create", path_);
  }

  // Must be called once after the last add(): it writes the tail shorter than a piece. The stream
  // is tested after close because its own buffer is written only then, and a full disk may not
  // show earlier.
  void finish() {
    flush();
    out_.close();
    if (!out_) throw os_error("cannot write", path_);
  }

 private:
  void flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    if (!out_) throw os_error("cannot write", path_);
    buffer_.clear();
  }

  fs::path path_;
  std::ofstream out_;
  std::string buffer_;
};

void fetch_to(const std::string& url, const fs::path& part) {
  PartWriter writer(part);
  // The address the manifest named lies on the service's host and port (fetch_latest).
  const auto service = network_location(url);
  // Shared by both hooks below and never reset: once a redirect has left the service, later
  // targets are checked even if they lead back to it.
  bool left_service = false;
  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", user_agent()}};
  request.connect_timeout = std::chrono::seconds(30);
  request.read_timeout = std::chrono::seconds(30);
  // A stalled peer fails on the read time-out; a slow line may take its time.
  request.total_timeout = std::chrono::hours(2);
  // Services often hand downloads to a storage host. The digest vouches for the bytes
  // wherever they come from, but the way there stays https, and off the service's own
  // host and port it is held to the rules of a member's address (no internal hosts).
  request.max_redirects = MAX_INSTALLER_REDIRECTS;
  request.before_redirect = [&](const std::string& target) {
    const auto origin = core::urlsafe::origin_parts(target);
    if (!origin || origin->scheme != "https") {
      throw http::ConnectionError(
          "the installer download was redirected to an address that is "
          "not https: " +
          core::urlsafe::origin_of(target));
    }
    // The port is compared too, so a service on http port 80 that redirects to https port 443 on
    // the same host counts as left.
    if (left_service || network_location(target) != service) {
      left_service = true;
      core::urlsafe::assert_safe_url(target);
    }
    writer.restart();
  };
  // The redirect hook sees only the URL, this one the socket address. Nothing is checked before
  // the service is left, so a service on an internal network can still deliver the installer
  // itself.
  request.gate = [&left_service](const sockaddr& address) {
    if (left_service) core::urlsafe::assert_public_address(address);
  };
  request.max_body_bytes = MAX_INSTALLER_BYTES;
  request.body_sink = [&writer](std::string_view piece) { writer.add(piece); };
  const http::Response response = http::perform(request);
  // The sink may already have put an error page into the part file; throwing here makes download
  // delete it.
  if (response.status != 200) {
    throw http::ConnectionError("the installer address answered " +
                                std::to_string(response.status) + " instead of 200");
  }
  writer.finish();
}

// Writes a temporary file and renames it over the record, so a reader finds the old record or the
// new one, not half of one.
void write_pending(const Pending& entry) {
  const Json object = {
      {"version", entry.version}, {"path", utf8(entry.path)}, {"sha256", entry.sha256}};
  const std::string text = base::dumps(object, {.ascii = true}) + "\n";
  fs::path temporary = meta_path();
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closed before the test so that a failed last write is noticed while the old record is still
    // in place.
    out.close();
    if (!out) throw os_error("cannot write", temporary);
  }
  std::error_code code;
  fs::rename(temporary, meta_path(), code);
  if (code) throw os_error("cannot replace", meta_path(), code);
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit tells a full file from one that is too long: with a limit of
  // 65536, reading 65536 bytes is accepted and 65537 refused.
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  // A file shorter than the buffer sets the end and fail flags on every normal read, so only bad()
  // signals a real error.
  if (got > limit || in.bad()) return std::nullopt;
  text.resize(got);
  return text;
}

// Whether `file` lies outside the updates folder, links resolved (a file that does not
// exist yet counts by where it would be).
bool outside_updates_folder(const fs::path& file) {
  // Any doubt counts as outside: an error while resolving, or a relative path. The parent must
  // equal the folder itself, so a file in a subfolder is outside too, as is a link in the folder
  // that points elsewhere.
  std::error_code code;
  const fs::path real = fs::weakly_canonical(file, code);
  if (code || !file.is_absolute()) return true;
  const fs::path folder = fs::weakly_canonical(dl_dir(), code);
  return code || real.parent_path() != folder;
}

// Whether `file` is the installer named for `version`, directly in the updates folder.
bool is_our_installer(const fs::path& file, std::string_view version) {
  std::error_code code;
  if (!file.is_absolute() || !fs::is_regular_file(file, code)) return false;
  // canonical() needs an existing file and resolves links, so folder and name are compared for the
  // file that would really run.
  const fs::path real = fs::canonical(file, code);
  if (code) return false;
  const fs::path folder = fs::canonical(dl_dir(), code);
  if (code) return false;
  return real.parent_path() == folder && real.filename() == installer_path(version).filename();
}

// Call only inside a catch block: the bare throw raises the exception being handled again to sort
// it by type, and with none active it ends the program.
std::string kind_of_current_error() {
  try {
    throw;
  } catch (const Error& e) {
    return e.kind();
  } catch (const fs::filesystem_error&) {
    return "OSError";
  } catch (...) {
    return "Error";
  }
}

void name_this_thread() {
#ifdef _WIN32
  // SetThreadDescription is missing before Windows 10 1607; looked up, not linked.
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  if (const HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    if (const auto describe = reinterpret_cast<Describe>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))) {
      describe(GetCurrentThread(), L"brimlet-updater");
    }
  }
#else
  // Linux allows 16 bytes for a thread name with its terminator; this one has 15 characters and
  // just fits. A longer name would be refused.
  pthread_setname_np(pthread_self(), "brimlet-updater");
#endif
}

}  // namespace

fs::path dl_dir() {
  return platform::local_data_dir() / "updates";
}

fs::path meta_path() {
  return dl_dir() / "pending.json";
}

// Splits at dots and keeps only the digits of each piece: "v1.10.2" gives 1, 10, 2. A piece
// without digits counts as 0, so "1..2" gives 1, 0, 2, and empty or absent text gives a single 0.
std::vector<std::uint64_t> parse_ver(std::optional<std::string_view> text) {
  const std::string_view trimmed = base::trim_view(text.value_or(""));
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = trimmed.find('.', start);
    // With a dot found, the length is dot - start. Without one, dot is npos and the huge length is
    // cut to the rest of the text: in "1.10" the second round starts at 2 and takes "10".
    const std::string_view piece = trimmed.substr(start, dot - std::min(dot, start));
    std::uint64_t number = 0;
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    for (const char c : piece) {
      if (c < '0' || c > '9') continue;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Stops at the maximum instead of wrapping, which would make a huge number look old. The
      // test is made before multiplying, and once at the maximum the number stays there.
      number = number > (MAX - digit) / 10 ? MAX : number * 10 + digit;
    }
    parts.push_back(number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool is_newer(std::optional<std::string_view> text) {
  // Lists compare part by part as numbers, so 1.10 is above 1.9. If one list is the start of the
  // other, the longer is newer: 1.2.0 is above 1.2. An equal version is not newer.
  return parse_ver(text) > parse_ver(version::VERSION);
}

// Merges: members not named keep their value. Takes _lock itself, so it must not be called while
// the lock is held.
void _set(const Json& changes) {
  const base::MutexLock lock(_lock);
  for (const auto& [key, value] : changes.items())
    state_[key] = value;
}

Json state() {
  const base::MutexLock lock(_lock);
  return state_;
}

// Throws when the manifest cannot be fetched or parsed, but returns nullopt when it parses and
// names no usable update; check_once shows the first as an error and the second as up to date.
std::optional<Manifest> fetch_latest(std::string_view base_url) {
  const std::string base = base::without_trailing_slashes(base_url);
  const auto service = network_location(base);
  if (!service) throw ValueError("the service address is not an http or https URL");

  http::Request request;
  request.url = base + "/dl/latest.json";
  request.headers = {{"User-Agent", user_agent()}, {"Cache-Control", "no-cache"}};
  request.connect_timeout = request.read_timeout = request.total_timeout = std::chrono::seconds(15);
  request.max_body_bytes = MAX_MANIFEST_BYTES;
  request.before_redirect = [&service](const std::string& target) {
    // The port counts here as well: a base address on http port 80 that redirects to https on 443
    // fails, so the base must be the final address.
    if (network_location(target) != service) {
      throw http::ConnectionError("the update manifest was redirected away from the service");
    }
  };
  const http::Response response = http::perform(request);
  // A view into response.body, so response has to stay alive until parsing is done.
  std::string_view body = response.body;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (!base::is_valid_utf8(body)) throw ValueError("the update manifest is not UTF-8");
  const Json document = base::parse_json(body, "the update manifest");

  if (!document.is_object()) return std::nullopt;
  auto version = required_text(document, "version");
  auto url = required_text(document, "url");
  auto sha256 = required_text(document, "sha256");
  // A digest that is no digest is left to the download, which fails on it: the service's
  // mistake shows as an error, not as being up to date.
  if (!version || !url || !sha256) return std::nullopt;
  // The manifest may only name an installer on the service itself; another host can come in only
  // through a redirect, under the checks in fetch_to.
  if (network_location(*url) != service) return std::nullopt;
  if (!fits_file_name(*version)) return std::nullopt;
  return Manifest{std::move(*version), std::move(*url), std::move(*sha256), notes_of(document)};
}

bool _same_network_location(std::string_view a, std::string_view b) {
  const auto first = network_location(a);
  // Without the test of first, two addresses that both fail to parse would compare equal as empty
  // optionals.
  return first && first == network_location(b);
}

std::string _sha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw os_error("cannot open", file);
  base::crypto::Sha256 digest;
  std::string piece(PIECE_BYTES, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The last read is usually short and ends the loop, yet its bytes count: a file of one and a
    // half pieces gives one full update and one of half a piece.
    const auto got = static_cast<std::size_t>(in.gcount());
    digest.update(std::string_view(piece).substr(0, got));
  }
  if (in.bad()) throw os_error("cannot read", file);
  return base::crypto::hex(digest.finish());
}

fs::path download(const Manifest& manifest) {
  std::error_code code;
  fs::create_directories(dl_dir(), code);
  if (code) throw os_error("cannot create", dl_dir(), code);
  if (!fits_file_name(manifest.version)) {
    throw ValueError("the update's version cannot stand in a file name");
  }
  const fs::path target = installer_path(manifest.version);
  const std::string expected = base::ascii_lower(manifest.sha256);
  // A verified file from an earlier check is used again, so repeated checks do not download it
  // each time. This must come before clear_installers, which would delete it.
  if (fs::is_regular_file(target, code) && _sha256(target) == expected) return target;

  clear_installers();
  const fs::path part = part_path(target);
  try {
    fetch_to(manifest.url, part);
    // Hashes the finished file read back from disk, so write errors are covered as well as the
    // transfer. A malformed digest can never match and ends here.
    if (_sha256(part) != expected) throw ValueError("sha256 mismatch");
  } catch (...) {
    std::error_code ignored;
    // The writer in fetch_to is already destroyed and its file closed, which Windows generally
    // requires before a file can be deleted.
    fs::remove(part, ignored);
    throw;
  }
  // The final name appears only after the digest matched, and the record is written only after the
  // rename, so it does not name a file that was never put in place. If the rename fails, the part
  // file stays until the next clear_installers.
  fs::rename(part, target, code);
  if (code) throw os_error("cannot rename", part, code);
  write_pending({manifest.version, target, expected});
  return target;
}

std::optional<Pending> pending() {
  try {
    const auto text = read_small_file(meta_path(), MAX_PENDING_BYTES);
    if (!text) return std::nullopt;
    const Json object = base::parse_json(*text, "pending.json");
    if (!object.is_object()) return std::nullopt;
    const auto version = required_text(object, "version");
    const auto path = required_text(object, "path");
    const auto sha256 = required_text(object, "sha256");
    if (!version || !path || !sha256 || !is_hex_digest(*sha256)) return std::nullopt;
    // Once the recorded version is the one running, it is no longer newer and the record stops
    // counting, even if nobody deleted it.
    if (!is_newer(*version) || !fits_file_name(*version)) return std::nullopt;
    // The file is run as a program: only our own installer in our own folder.
    const fs::path file = from_utf8(*path);
    if (outside_updates_folder(file)) {
      base::log::warn("updater", "pending.json names " + *path +
                                     ", which is not in this user's updates folder " +
                                     utf8(dl_dir()) + ": not started");
      return std::nullopt;
    }
    if (!is_our_installer(file, *version)) return std::nullopt;
    const std::string expected = base::ascii_lower(*sha256);
    // Hashing reads the whole installer, so it comes after all the cheaper checks.
    if (_sha256(file) != expected) return std::nullopt;
    return Pending{*version, file, expected};
  } catch (...) {
    // An unreadable record is no waiting update; the next download writes a new one.
    base::log::debug_error("updater", "pending.json not usable");
    return std::nullopt;
  }
}

// Needs no disk access: the status, the verified entry and the path must agree. While a new check
// runs the status is not "ready", so nothing is handed out even though verified_ is still set.
std::optional<Pending> ready() {
  const base::MutexLock lock(_lock);
  const auto path = state_.find("path");
  if (state_.value("status", "") != "ready" || !verified_ || path == state_.end() ||
      *path != utf8(verified_->path)) {
    return std::nullopt;
  }
  return verified_;
}

void apply(const Pending& update) {
  // The file may have changed since it was verified; checked at the last moment.
  const char* refusal = nullptr;
  if (!is_our_installer(update.path, update.version)) {
    refusal = "is not the installer of its version in this user's updates folder";
  } else if (_sha256(update.path) != base::ascii_lower(update.sha256)) {
    refusal = "no longer has the digest it was verified with";
  }
  if (refusal) {
    base::log::warn("updater", utf8(update.path) + " " + refusal + ": not started");
    throw ValueError(std::string("the installer ") + refusal);
  }
  // Started before the record is removed: if starting throws, pending() can still offer the
  // update.
  platform::start_detached(update.path,
                           {"/SILENT", "/CLOSEAPPLICATIONS", "/NORESTART", "/RELAUNCH=1"});
  std::error_code ignored;
  fs::remove(meta_path(), ignored);
}

// Returns true whenever an installer is ready, also when the same one was ready at the last check;
// telling old from new is left to the updater thread. Failures while checking or downloading
// become the status "error" and false.
bool check_once(std::string_view base_url) {
  _set({{"status", "checking"}, {"error", ""}});
  try {
    const auto manifest = fetch_latest(base_url);
    if (!manifest || !is_newer(manifest->version)) {
      _set({{"status", "uptodate"}, {"version", nullptr}});
      return false;
    }
    _set({{"status", "downloading"}, {"version", manifest->version}, {"notes", manifest->notes}});
    const fs::path installer = download(*manifest);
    {
      // Status, path and verified_ change under one lock, so ready() cannot see the new status
      // with the entry of an earlier version.
      const base::MutexLock lock(_lock);
      state_["status"] = "ready";
      state_["path"] = utf8(installer);
      verified_ = Pending{manifest->version, installer, base::ascii_lower(manifest->sha256)};
    }
    return true;
  } catch (...) {
    // The state shows the kind alone; the whole text is for the debug trace.
    base::log::debug_error("updater", "the update check failed");
    _set({{"status", "error"}, {"error", kind_of_current_error()}});
    return false;
  }
}

struct UpdaterThread::Shared {
  base::Mutex mutex;
  base::CondVar wake;
  bool stopping BRIMLET_GUARDED_BY(mutex) = false;
  std::thread thread;

  // Sleeps for `period`; false when the thread is to stop.
  bool sleep(std::chrono::milliseconds period) {
    // The deadline is fixed once, so a spurious wake-up does not lengthen the sleep. A stop set
    // before the call is seen at the loop test and returns false at once.
    const auto deadline = std::chrono::steady_clock::now() + period;
    base::MutexLock lock(mutex);
    while (!stopping) {
      if (wake.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    return !stopping;
  }
};

UpdaterThread::UpdaterThread(std::string base_url, ReadyCallback on_ready, Timing timing)
    : shared_(std::make_unique<Shared>()) {
  // The thread holds a plain pointer to Shared, valid because Shared lives on the heap and the
  // destructor joins before it is freed.
  shared_->thread = std::thread([shared = shared_.get(), base_url = std::move(base_url),
                                 on_ready = std::move(on_ready), timing] {
    name_this_thread();
    std::string announced;
    if (!shared->sleep(timing.first_delay)) return;
    // The interval runs from the end of one check to the start of the next, so checks do not
    // overlap.
    do {
      if (check_once(base_url)) {
        const Json version = state()["version"];
        const std::string ready = version.is_string() ? version.get<std::string>() : "";
        if (ready != announced) {
          // Remembered before the call, so a callback that throws is not called again for the same
          // version. With 1.3 ready at three checks and then 1.4, it is called twice.
          announced = ready;
          if (on_ready) {
            try {
              on_ready(ready);
            } catch (...) {
              // The announcement is a courtesy; the update stays ready without it.
              base::log::debug_error("updater", "the announcement failed");
            }
          }
        }
      }
    } while (shared->sleep(timing.interval));
  });
}

// Waits for a running check to finish; only the sleep between checks is cut short. The callback
// runs on the thread joined here, so it must not destroy this object.
UpdaterThread::~UpdaterThread() {
  {
    // Setting the flag under the mutex keeps the thread from missing it between its test and its
    // wait. The lock is released before the join, since the sleeper needs it to return.
    const base::MutexLock lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  if (shared_->thread.joinable()) shared_->thread.join();
}

// The caller must keep the returned object: dropping it stops the checks and joins the thread.
std::unique_ptr<UpdaterThread> start_in_thread(std::string base_url, ReadyCallback on_ready,
                                               Timing timing) {
  return std::make_unique<UpdaterThread>(std::move(base_url), std::move(on_ready), timing);
}

}  // namespace brimlet::desktop::engine::updater
