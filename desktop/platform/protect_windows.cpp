// DPAPI under the current user's logon key: the device key opens only for this user on
// this machine, and never asks anything on screen.

#include <windows.h>
// after windows.h
#include <dpapi.h>

#include "base/win32.hpp"
#include "desktop/platform/platform.hpp"

namespace brimlet::desktop::platform {

namespace win = base::win;

namespace {

// The output of a DPAPI call, wiped and given back with LocalFree.
class Blob {
 public:
  Blob() = default;
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  ~Blob() {
    if (!blob_.pbData) return;
    SecureZeroMemory(blob_.pbData, blob_.cbData);
    LocalFree(blob_.pbData);
  }
  DATA_BLOB* out() { return &blob_; }
  std::string text() const {
    return std::string(reinterpret_cast<const char*>(blob_.pbData), blob_.cbData);
  }

 private:
  DATA_BLOB blob_{0, nullptr};
};

DATA_BLOB _input(std::string_view bytes) {
  return {static_cast<DWORD>(bytes.size()),
          reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

std::string protect(std::string_view secret) {
  if (secret.size() > 0xFFFFFFu) throw ValueError("the secret is too long to protect");
  DATA_BLOB input = _input(secret);
  Blob sealed;
  if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        sealed.out())) {
    DWORD error = GetLastError();
    throw win::os_error("the system refused to protect the device key", error);
  }
  return sealed.text();
}

std::optional<std::string> unprotect(std::string_view sealed) {
  if (sealed.empty() || sealed.size() > 0xFFFFFFu) return std::nullopt;
  DATA_BLOB input = _input(sealed);
  Blob opened;
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          opened.out()))
    return std::nullopt;
  return opened.text();
}

}  // namespace brimlet::desktop::platform
