// Checks of the HTTP client over TLS on Windows (Schannel), run under Windows or Wine against
// HTTPS peers on 127.0.0.1 that scripts/wintest starts: one whose certificate a test
// authority signed, one that signed its own, one whose certificate names another host.
// Prints one line per check and exits 1 when any failed.
//   https_wintest.exe <authority certificate (PEM)> <trusted port> <stranger port> <wrong-name
//   port>
// The authority is trusted (the current user's root store) only for the checks that need it,
// and taken out again at the end. Under Wine only the transport can be checked (see
// under_wine).

#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"
#include "desktop/platform/wintest_check.hpp"

namespace brimlet::desktop::engine {
namespace {

namespace http = base::http;
using wintest::check;

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.kind() + ": " + e.message();
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  }
  return "no error";
}

std::vector<BYTE> der_of(const std::string& pem_path) {
  std::ifstream in(pem_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return {};
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr)) {
    return {};
  }
  der.resize(size);
  return der;
}

// The test authority in the current user's root store while it lives.
class TrustedAuthority {
 public:
  explicit TrustedAuthority(const std::vector<BYTE>& der) {
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (store_ && !der.empty()) {
      CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                       static_cast<DWORD>(der.size()),
                                       CERT_STORE_ADD_REPLACE_EXISTING, &added_);
    }
  }
  ~TrustedAuthority() {
    if (added_) CertDeleteCertificateFromStore(added_);  // frees the context too
    if (store_) CertCloseStore(store_, 0);
  }
  TrustedAuthority(const TrustedAuthority&) = delete;
  TrustedAuthority& operator=(const TrustedAuthority&) = delete;
  bool added() const { return added_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

http::Request hello(const std::string& port) {
  http::Request request;
  request.url = "https://127.0.0.1:" + port + "/hello";
  request.connect_timeout = std::chrono::seconds(10);
  request.read_timeout = std::chrono::seconds(10);
  return request;
}

// Wine's Schannel makes the TLS connection but leaves out the validation of the server's
// certificate that Windows' own does for every client (chain, name, validity): under Wine a
// refusal cannot be seen, only the transport.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A check of the certificate's validation: on Windows it must hold; under Wine, where it
// cannot, what happened is noted instead.
void check_refused(const std::string& name, const std::string& error) {
  if (under_wine()) {
    wintest::note(
        name + ": not checkable under Wine (its Schannel validates no certificate); got " + error);
    return;
  }
  check(name, error.starts_with("ConnectionError"), error);
}

void check_https(const std::vector<BYTE>& authority, const std::string& trusted,
                 const std::string& stranger, const std::string& wrong_name) {
  check_refused("a certificate from an authority nobody trusts is refused",
                error_of([&] { http::perform(hello(trusted)); }));
  {
    TrustedAuthority trust(authority);
    check("the test authority is trusted for the next checks", trust.added());
    std::string body;
    const std::string fetched = error_of([&] { body = http::perform(hello(trusted)).body; });
    check("an HTTPS answer arrives through Schannel", fetched == "no error", fetched);
    check("its body is the peer's", body == "hello over tls", body);
    check_refused("a self-signed certificate is refused",
                  error_of([&] { http::perform(hello(stranger)); }));
    check_refused("a certificate for another host name is refused",
                  error_of([&] { http::perform(hello(wrong_name)); }));
  }
  check_refused("the authority is no longer trusted afterwards",
                error_of([&] { http::perform(hello(trusted)); }));
}

}  // namespace
}  // namespace brimlet::desktop::engine

int main(int argc, char** argv) {
  using namespace brimlet::desktop::engine;
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: https_wintest <authority.pem> <trusted port> <stranger port> "
                 "<wrong-name port>\n");
    return 2;
  }
  const std::vector<BYTE> authority = der_of(argv[1]);
  check("the test authority's certificate reads", !authority.empty(), argv[1]);
  check_https(authority, argv[2], argv[3], argv[4]);
  return brimlet::desktop::wintest::finish();
}
