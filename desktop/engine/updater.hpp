#pragma once
// Keeps the application current: reads the service's update manifest, downloads a newer
// installer into the updates folder, verifies its SHA-256 digest and marks it ready; the
// shell starts it when the user asks (or at the next start) and quits.
//
// An installer is only ever run when the manifest named it on the service's own host and
// port, it lies in this user's updates folder and its digest matches the one the manifest
// named, checked again just before it starts. Its download may be redirected (to a
// storage host), over https only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace brimlet::desktop::engine::updater {

inline constexpr std::chrono::seconds CHECK_INTERVAL{21600};
inline constexpr std::chrono::seconds FIRST_DELAY{20};

// The largest installer downloaded; a bigger body fails the download. Ours is some tens
// of megabytes; a quarter of a gigabyte leaves room without letting a broken peer fill
// the disk.
inline constexpr std::size_t MAX_INSTALLER_BYTES = std::size_t{256} << 20;
// The largest manifest read: a few hundred bytes in practice.
inline constexpr std::size_t MAX_MANIFEST_BYTES = std::size_t{64} << 10;
// Redirects an installer download follows at most (https only; see download).
inline constexpr long MAX_INSTALLER_REDIRECTS = 5;
// Files are read and written in pieces of this size.
inline constexpr std::size_t PIECE_BYTES = std::size_t{1} << 20;

// The updates folder: the machine-local data folder's "updates".
std::filesystem::path dl_dir();
// pending.json in the updates folder.
std::filesystem::path meta_path();

// The usable part of an update manifest (latest.json).
struct Manifest {
  std::string version;
  std::string url;
  std::string sha256;  // as the manifest wrote it, any letter case
  std::string notes;   // empty when absent
};

// A verified installer waiting from an earlier run (pending.json).
struct Pending {
  std::string version;
  std::filesystem::path path;
  std::string sha256;  // lower case
};

// The trimmed text split at ".", each piece read as the integer of its digits 0-9 (0 when
// it has none; saturating at the largest value). nullopt reads as the empty text.
std::vector<std::uint64_t> parse_ver(std::optional<std::string_view> text);
// Whether `text` names a version above this application's.
bool is_newer(std::optional<std::string_view> text);

// Merges the members of `changes` (an object) into the state, under the lock.
void _set(const Json& changes);
// A copy of the state: status, current, version, notes, error and, once an installer was
// ready, path.
Json state();

// Reads base URL + "/dl/latest.json". nullopt when the manifest is unusable: not an
// object, a missing or empty version, url or sha256, an installer address on another host
// or port than the service, or a version that cannot stand in a file name. Failures to fetch it, or
// a body that is not UTF-8 JSON, are errors.
std::optional<Manifest> fetch_latest(std::string_view base_url);

// Whether two http(s) URLs name the same host and port: hosts without regard to letter
// case, a missing port read as the scheme's default. False when either is no such URL.
bool _same_network_location(std::string_view a, std::string_view b);

// Lower-case hexadecimal SHA-256 of the file, read piece by piece; OSError when it
// cannot be read.
std::string _sha256(const std::filesystem::path& file);

// Downloads the manifest's installer into the updates folder (reusing one already there
// with the right digest), verifies it and records it in pending.json. Up to
// MAX_INSTALLER_REDIRECTS redirects are followed, each to an https address only
// (ConnectionError otherwise); once the chain leaves the service's host and port, every
// target and connection must pass the URL gate (core/urlsafe.hpp: UnsafeUrlError). The
// path of the verified installer; ValueError "sha256 mismatch" when the digest differs,
// the HTTP client's errors when the download fails, OSError for file failures.
std::filesystem::path download(const Manifest& manifest);

// The installer recorded in pending.json when it is newer than this application, lies in
// the updates folder under its own name and still has its digest; else nullopt. A record
// naming a file outside the updates folder is refused with a warning line.
std::optional<Pending> pending();

// The installer the last check of this run verified, with the digest it was verified
// against, while the state is "ready" with its path; else nullopt.
std::optional<Pending> ready();

// Starts the installer silently in a process of its own and forgets pending.json. Just
// before, it checks again that the file is the installer named for the version in this
// user's updates folder and still has the digest it was verified with: otherwise a
// ValueError, with a warning line, and nothing is started. A failure to start it is
// thrown and nothing else happens. The caller must end the application at once.
void apply(const Pending& update);

// One check: fetch the manifest and download a newer installer. True when an update is
// ready; failures only show in the state.
bool check_once(std::string_view base_url);

// Called with the version of an update that became ready.
using ReadyCallback = std::function<void(const std::string& version)>;

struct Timing {
  std::chrono::milliseconds first_delay = FIRST_DELAY;
  std::chrono::milliseconds interval = CHECK_INTERVAL;
};

// The updater thread ("brimlet-updater"): after the first delay a check, then one every
// interval; a ready version is announced once per version. Destroying the object stops
// the thread (waiting for a check under way to end); the application keeps it for its
// whole run.
class UpdaterThread {
 public:
  UpdaterThread(std::string base_url, ReadyCallback on_ready, Timing timing);
  ~UpdaterThread();
  UpdaterThread(const UpdaterThread&) = delete;
  UpdaterThread& operator=(const UpdaterThread&) = delete;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

std::unique_ptr<UpdaterThread> start_in_thread(std::string base_url, ReadyCallback on_ready,
                                               Timing timing = {});

}  // namespace brimlet::desktop::engine::updater
