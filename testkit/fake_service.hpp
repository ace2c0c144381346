#pragma once
// A stand-in for the Brimlet web service on 127.0.0.1, for the desktop's tests: the device
// endpoints under /v1/agent/ behind a bearer key, and files under /dl/. It records every
// request it receives, in order, before answering it.
//
//   FakeService service;
//   service.set_key("k-1");
//   service.push_job({{"id", 7}}, {{"id", 3}, {"site_url", site.url("/list.html")}, ...});
//   service.start();
//   ... service.base_url() ...
//   service.wait_for("/v1/agent/jobs/7/result", 1);

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace brimlet::testkit {

struct ServiceRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  Json json;  // the body parsed; null when it is empty or not JSON
  std::chrono::steady_clock::time_point at;
  int status = 0;  // what the service answered

  // First value of a header, case-insensitively; empty when absent.
  std::string header(const std::string& name) const;
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Binds a free port on 127.0.0.1 and serves on a thread of its own.
  void start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", no trailing "/".
  std::string base_url() const;

  // The device key the endpoints accept. Until one is set, and after revoke(), every
  // device call is answered 401.
  void set_key(std::string key);
  void revoke();

  // The next claim answers {"job": job, "channel": channel}; an empty queue answers
  // {"job": null}.
  void push_job(Json job, Json channel);
  // The next claim answers exactly this object.
  void push_claim(Json answer);
  std::size_t queued_claims() const;

  // The answer to successful result uploads. Unset: {"total": n, "stored": n} with n the
  // number of items uploaded.
  void set_result_answer(Json answer);

  // The next request to `path` (any method) is answered with this status and body instead
  // of its usual answer; several for one path are used in turn.
  void answer_once(std::string path, int status, std::string body);

  // Requests to `path` arrive (and are held) but get no answer until release(path): a
  // service slow to answer. stop() releases them all.
  void hold(std::string path);
  void release(const std::string& path);
  // Waits until a request to `path` is held; false when `timeout` passes first.
  bool wait_held(const std::string& path,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // GET `path` answers these bytes (any path: the files under /dl/, or pages the service
  // would show, such as /login.html); a later call for the same path replaces them.
  void serve(std::string path, std::string bytes,
             std::string content_type = "application/octet-stream");
  // POSTs to `path` are answered {"ok": true} without a key, so that a served page can
  // report to the test through the log.
  void accept(std::string path);
  // The next GET of `path` announces the whole length, sends only the first `bytes` of it
  // and drops the connection.
  void cut_short(std::string path, std::size_t bytes);

  std::vector<ServiceRequest> requests() const;
  // Requests whose path equals `path`.
  std::vector<ServiceRequest> requests_to(std::string_view path) const;
  void clear_log();
  // Waits until at least `count` requests to `path` were answered; false when `timeout`
  // passes first.
  bool wait_for(std::string_view path, std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until `done` holds for the log; false when `timeout` passes first.
  bool wait_until(const std::function<bool(const std::vector<ServiceRequest>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Canned {
    int status;
    std::string body;
  };
  struct File {
    std::string bytes;
    std::string content_type;
    std::optional<std::size_t> cut;  // once
  };

  bool authorised(const httplib::Request& req) const;
  void answer(const httplib::Request& req, httplib::Response& res);
  void serve_file(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req, int status);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  std::optional<std::string> key_;
  std::deque<Json> claims_;
  std::optional<Json> result_answer_;
  std::map<std::string, std::deque<Canned>> canned_;
  std::map<std::string, File> files_;
  std::set<std::string> accepted_;
  std::set<std::string> held_;
  std::map<std::string, std::size_t> holding_;  // path → requests held now
  std::vector<ServiceRequest> log_;
};

}  // namespace brimlet::testkit
