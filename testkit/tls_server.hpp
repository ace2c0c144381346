#pragma once
// An HTTPS server on 127.0.0.1 for tests, on a certificate made for the test (the openssl
// command, a day's validity) that names 127.0.0.1 and the given host names. Clients trust
// it through the certificate file alone (base::http::_override_ca_file); no private key
// outlives the test's folder.
//
//   testkit::TestCertificate certificate(folder, {"storage.test"});
//   testkit::TlsServer site(certificate);
//   site.server().Get("/a", handler);
//   site.start();
//   ... site.url("/a") ... site.url_on("storage.test", "/a") ...

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brimlet::testkit {

// A self-signed certificate and its key, written into `folder`.
struct TestCertificate {
  TestCertificate(const std::filesystem::path& folder, const std::vector<std::string>& names);
  std::filesystem::path certificate;  // PEM; also what clients are to trust
  std::filesystem::path key;
};

class TlsServer {
 public:
  explicit TlsServer(const TestCertificate& certificate);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Add routes before start().
  httplib::Server& server() { return *server_; }
  // Binds a free port on 127.0.0.1 and serves on a background thread.
  void start();
  void stop();

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "/") const { return url_on("127.0.0.1", path); }
  std::string url_on(std::string_view host, std::string_view path = "/") const;
  // The paths of the requests answered, in order.
  std::vector<std::string> paths() const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;  // guards paths_
  std::vector<std::string> paths_;
};

}  // namespace brimlet::testkit
