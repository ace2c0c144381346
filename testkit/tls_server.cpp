#include "testkit/tls_server.hpp"

#include <chrono>
#include <cstdlib>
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
    : server_(std::make_unique<httplib::SSLServer>(certificate.certificate.c_str(),
                                                   certificate.key.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("TLS server: the certificate is unusable");
  server_->set_keep_alive_timeout(1);
  server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    paths_.push_back(req.path);
  });
}

TlsServer::~TlsServer() {
  stop();
}

void TlsServer::start() {
  if (thread_.joinable()) return;
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("TLS server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void TlsServer::stop() {
  if (!thread_.joinable()) return;
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  thread_.join();
}

std::string TlsServer::url_on(std::string_view host, std::string_view path) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> TlsServer::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

}  // namespace brimlet::testkit
