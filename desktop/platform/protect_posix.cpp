// The user's own key: 32 random bytes in a file of mode 0600 in a folder of mode 0700,
// kept apart from device.json so that a copy of the configuration does not carry it.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.hpp"
#include "base/settings.hpp"
#include "core/secretbox.hpp"
#include "desktop/platform/platform.hpp"

namespace brimlet::desktop::platform {

namespace {

using Key = std::array<unsigned char, core::secretbox::KEY_SIZE>;

[[noreturn]] void _fail(const std::string& what, const std::filesystem::path& path) {
  throw Error("OSError", what + " " + path.string() + ": " + std::strerror(errno));
}

std::filesystem::path _key_path() {
  const auto data = base::settings::get("XDG_DATA_HOME");
  const std::filesystem::path base =
      data ? std::filesystem::path(*data) : home_dir() / ".local" / "share";
  return base / "brimlet" / "user.key";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// nullopt when there is no key file yet; an error when it is not the user's alone.
std::optional<Key> _read_key(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    _fail("cannot open the key file", path);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) _fail("cannot inspect the key file", path);
  if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0 ||
      info.st_size != static_cast<off_t>(sizeof(Key)))
    throw Error("OSError", "the key file " + path.string() +
                               " is not a 32-byte file readable only by its owner; move it "
                               "away to sign in again");
  Key key{};
  if (::read(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()))
    _fail("cannot read the key file", path);
  return key;
}

// Written under a temporary name and linked into place, so that two processes never see
// half a key and the first one to finish wins.
Key _create_key(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) _fail("cannot create", folder);
  Key key{};
  if (::getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size()))
    _fail("no random bytes for", path);
  std::filesystem::path temporary = path;
  temporary += "." + std::to_string(::getpid()) + ".tmp";
  {
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) _fail("cannot create", temporary);
    bool written = ::write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                   ::fsync(fd.get()) == 0;
    if (!written) {
      ::unlink(temporary.c_str());
      _fail("cannot write", temporary);
    }
  }
  int linked = ::link(temporary.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return key;
  errno = link_errno;
  if (errno != EEXIST) _fail("cannot create the key file", path);
  if (auto existing = _read_key(path)) return *existing;
  _fail("cannot read the key file", path);
}

}  // namespace

std::string protect(std::string_view secret) {
  std::filesystem::path path = _key_path();
  std::optional<Key> key = _read_key(path);
  return core::secretbox::encrypt(key ? *key : _create_key(path), secret);
}

std::optional<std::string> unprotect(std::string_view sealed) {
  std::optional<Key> key;
  try {
    key = _read_key(_key_path());
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!key) return std::nullopt;
  try {
    return core::secretbox::decrypt(*key, sealed);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace brimlet::desktop::platform
