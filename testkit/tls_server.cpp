/*
 * Shells out to openssl for a key and certificate, then gives both files to an httplib SSL server
 * that the FixtureServer base owns. The certificate object has to be built first, and either
 * constructor throws if its step fails.
 */
#include "testkit/tls_server.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace brimlet::testkit {

namespace {

std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

}  // namespace

TestCertificate::TestCertificate(const std::filesystem::path& folder,
                                 const std::vector<std::string>& names)
    : certificate(folder / "test-certificate.pem"), key(folder / "test-key.pem") {
  std::string alternatives = "subjectAltName=IP:127.0.0.1";
  for (const auto& name : names)
    alternatives += ",DNS:" + name;
  // -nodes leaves the key unencrypted, so the server can load it without a passphrase.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=127.0.0.1 -addext '" +
      alternatives + "' -keyout " + quoted(key) + " -out " + quoted(certificate) +
      " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0 || !std::filesystem::exists(certificate)) {
    throw std::runtime_error("test certificate: the openssl command failed");
  }
}

TlsServer::TlsServer(const TestCertificate& certificate)
    : FixtureServer({},
                    std::make_unique<httplib::SSLServer>(certificate.certificate.c_str(),
                                                         certificate.key.c_str()),
                    "https") {
  // httplib reports a certificate or key it could not load only through is_valid(), not by
  // throwing.
  if (!server().is_valid()) throw std::runtime_error("TLS server: the certificate is unusable");
}

std::vector<std::string> TlsServer::paths() const {
  std::vector<std::string> out;
  // Repeated requests for one path stay as separate entries.
  for (const auto& request : requests())
    out.push_back(request.path);
  return out;
}

}  // namespace brimlet::testkit
