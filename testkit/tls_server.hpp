#pragma once
// An HTTPS server on 127.0.0.1 for tests, on a certificate made for the test (the openssl
// command, a day's validity) that names 127.0.0.1 and the given host names. Clients trust
// it through the certificate file alone (base::http::_override_ca_file); no private key
// outlives the test's folder. Routes, the request log and the URLs are FixtureServer's.
//
//   testkit::TestCertificate certificate(folder, {"storage.test"});
//   testkit::TlsServer site(certificate);
//   site.server().Get("/a", handler);
//   site.start();
//   ... site.url("/a") ... site.url_on("storage.test", "/a") ...

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/fixture_server.hpp"

namespace brimlet::testkit {

// A self-signed certificate and its key, written into `folder`.
struct TestCertificate {
  TestCertificate(const std::filesystem::path& folder, const std::vector<std::string>& names);
  std::filesystem::path certificate;  // PEM; also what clients are to trust
  std::filesystem::path key;
};

// Started on 127.0.0.1; its URLs are "https://HOST:PORT" followed by the path.
class TlsServer : public FixtureServer {
 public:
  explicit TlsServer(const TestCertificate& certificate);

  // The paths of the requests answered, in order.
  std::vector<std::string> paths() const;
};

}  // namespace brimlet::testkit
