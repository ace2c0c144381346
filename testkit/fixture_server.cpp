/*
 * Runs an httplib server on a background thread and logs requests as it answers them, for the test
 * to read back. Routes are added first; start() then binds a port and hands the accept loop to
 * thread_, and stop() ends that loop and joins. The log is written from the server's threads and
 * read from the test's, so every access to it takes mutex_.
 */
#include "testkit/fixture_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace brimlet::testkit {

std::string LoggedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FixtureServer::FixtureServer(std::string root)
    : FixtureServer(std::move(root), std::make_unique<httplib::Server>(), "http") {}

FixtureServer::FixtureServer(std::string root, std::unique_ptr<httplib::Server> server,
                             std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
  // An empty root mounts nothing; a folder that does not exist makes set_mount_point return false.
  if (!root.empty() && !server_->set_mount_point("/", root)) {
    throw std::runtime_error("fixture server: no folder " + root);
  }
  // Idle keep-alive connections hold a worker until this passes; keep shutdown quick.
  server_->set_keep_alive_timeout(1);
  // Recorded before the response goes out (a logger runs after it is sent), so a test that
  // has its answer always finds the request in the log.
  server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Filled by position, so the values must keep the order of LoggedRequest's fields.
    LoggedRequest entry{req.method,  req.path, req.target, req.params,
                        req.headers, req.body, res.status};
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  });
}

FixtureServer::~FixtureServer() {
  stop();
}

FixtureServer& FixtureServer::get(const std::string& pattern, Handler handler) {
  server_->Get(pattern, std::move(handler));
  return *this;
}

FixtureServer& FixtureServer::post(const std::string& pattern, Handler handler) {
  server_->Post(pattern, std::move(handler));
  return *this;
}

void FixtureServer::start(std::string host) {
  if (thread_.joinable()) return;
  // Bound on the caller's thread, so a failure throws to the caller and port_ is valid once
  // start() returns.
  port_ = server_->bind_to_any_port(host);
  if (port_ <= 0) throw std::runtime_error("fixture server: cannot bind " + host);
  host_ = std::move(host);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void FixtureServer::stop() {
  if (!thread_.joinable()) return;
  // stop() is a no-op until the accept loop runs; wait for it to begin.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  // After the join thread_ is no longer joinable, so a second stop(), such as the destructor's,
  // returns at once.
  thread_.join();
}

std::string FixtureServer::url(std::string_view path) const {
  return url_on(host_, path);
}

std::string FixtureServer::url_on(std::string_view host, std::string_view path) const {
  return scheme_ + "://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<LoggedRequest> FixtureServer::requests() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller's list stays fixed while later requests are logged.
  return log_;
}

std::vector<LoggedRequest> FixtureServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> out;
  for (const auto& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FixtureServer::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("unused_port: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port; getsockname then reads back which one.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  // Checked after the close, so the descriptor is released on failure too.
  if (port == 0) throw std::runtime_error("unused_port: cannot bind 127.0.0.1");
  return port;
}

}  // namespace brimlet::testkit
