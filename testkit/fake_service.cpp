#include "testkit/fake_service.hpp"

#include <algorithm>
#include <memory>
#include <regex>
#include <stdexcept>
#include <utility>

namespace brimlet::testkit {

namespace {

// Group 2 tells a heartbeat from a result: "/v1/agent/jobs/12/result" gives "result". The number
// is not compared with the jobs handed out.
const std::regex JOB_PATH(R"(/v1/agent/jobs/(\d+)/(heartbeat|result))");

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // With the replace handler, text that is not UTF-8 goes out with replacement characters; the
  // default handler would throw in the middle of an answer.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// The host of an absolute URL, as the service would key a session by it.
std::string host_of(const std::string& url) {
  static const std::regex HOST(R"(^[A-Za-z][A-Za-z0-9+.-]*://(?:[^@/]*@)?([^:/?#]*))");
  std::smatch m;
  return std::regex_search(url, m, HOST) ? m[1].str() : std::string();
}

}  // namespace

std::string ServiceRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FakeService::FakeService() {
  // An idle kept-alive connection occupies a worker for about a second at most, which also keeps
  // the join in stop short.
  server_.set_keep_alive_timeout(1);
  // Everything is answered here (the body is read only after a pre-routing handler, so
  // catch-all routes it is), so that the log and the key check see every request.
  auto everything = [this](const httplib::Request& req, httplib::Response& res) {
    answer(req, res);
  };
  server_.Post(R"(/.*)", everything);
  server_.Get(R"(/.*)", everything);
  // Runs before the answer is written: a client that has its answer finds the request logged.
  server_.set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { record(req, res.status); });
}

// A thread still joinable when destroyed would end the process, so stop has to join it first.
FakeService::~FakeService() {
  stop();
}

void FakeService::start() {
  if (thread_.joinable()) return;
  // Binding here, not on the thread, means the port is set by the time start returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

void FakeService::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Requests parked in answer wait until their path is no longer held; left held, they would
    // keep the join below from returning.
    held_.clear();
  }
  changed_.notify_all();
  // Stopping a server that is not yet running does nothing, and the join would then hang. A stop
  // right after start therefore gives the thread up to about two seconds to begin listening.
  for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_.stop();
  thread_.join();
}

std::string FakeService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeService::set_key(std::string key) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
}

void FakeService::revoke() {
  std::lock_guard lock(mutex_);
  key_.reset();
}

void FakeService::push_job(Json job, Json channel) {
  push_claim(Json{{"job", std::move(job)}, {"channel", std::move(channel)}});
}

void FakeService::push_claim(Json answer) {
  std::lock_guard lock(mutex_);
  claims_.push_back(std::move(answer));
}

std::size_t FakeService::queued_claims() const {
  std::lock_guard lock(mutex_);
  return claims_.size();
}

// Unlike a canned answer this one is not used up: it goes to each later result whose "ok" is true.
void FakeService::set_result_answer(Json answer) {
  std::lock_guard lock(mutex_);
  result_answer_ = std::move(answer);
}

// Answers for one path queue up and go out in the order added, one per request, without a look at
// the key or the method.
void FakeService::answer_once(std::string path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  canned_[std::move(path)].push_back({status, std::move(body)});
}

void FakeService::hold(std::string path) {
  std::lock_guard lock(mutex_);
  held_.insert(std::move(path));
}

void FakeService::release(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    held_.erase(path);
  }
  changed_.notify_all();
}

// True once at least one request is parked on the path, so a test can act while the client is
// surely waiting; false when the time runs out.
bool FakeService::wait_held(const std::string& path, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = holding_.find(path);
    return it != holding_.end() && it->second > 0;
  });
}

void FakeService::serve(std::string path, std::string bytes, std::string content_type) {
  std::lock_guard lock(mutex_);
  files_[std::move(path)] = File{std::move(bytes), std::move(content_type), std::nullopt};
}

void FakeService::accept(std::string path) {
  std::lock_guard lock(mutex_);
  accepted_.insert(std::move(path));
}

// Applies to the next GET of the path only. Call it after serve, which replaces the whole entry
// and with it any cut.
void FakeService::cut_short(std::string path, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  files_[std::move(path)].cut = bytes;
}

// Reads key_, so the caller must hold mutex_. With no key set, no request passes.
bool FakeService::authorised(const httplib::Request& req) const {
  return key_ && req.get_header_value("Authorization") == "Bearer " + *key_;
}

void FakeService::answer(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mutex_);
  if (held_.contains(req.path)) {
    ++holding_[req.path];
    changed_.notify_all();
    // The wait gives up mutex_ while parked, so other requests are answered and release can get
    // in.
    changed_.wait(lock, [&] { return !held_.contains(req.path); });
    --holding_[req.path];
  }
  if (auto it = canned_.find(req.path); it != canned_.end() && !it->second.empty()) {
    Canned canned = std::move(it->second.front());
    it->second.pop_front();
    res.status = canned.status;
    res.set_content(canned.body, "application/json");
    return;
  }
  if (req.path.starts_with("/dl/") || (req.method == "GET" && files_.contains(req.path))) {
    // serve_file locks the same mutex, which is not recursive; keeping it here would deadlock.
    lock.unlock();
    serve_file(req, res);
    return;
  }
  if (req.method == "POST" && accepted_.contains(req.path)) {
    send_json(res, 200, {{"ok", true}});
    return;
  }
  if (!req.path.starts_with("/v1/agent/")) {
    send_json(res, 404, {{"detail", "not found"}});
    return;
  }
  if (req.method != "POST") {
    send_json(res, 405, {{"detail", "method not allowed"}});
    return;
  }
  if (!authorised(req)) {
    send_json(res, 401, {{"detail", "invalid device key"}});
    return;
  }
  // Parsing without exceptions gives a discarded value for bad JSON, which is no object and so
  // gets the 422.
  Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    send_json(res, 422, {{"detail", "body is not a JSON object"}});
    return;
  }
  std::smatch m;
  if (req.path == "/v1/agent/claim") {
    if (claims_.empty()) {
      send_json(res, 200, {{"job", nullptr}});
    } else {
      send_json(res, 200, claims_.front());
      claims_.pop_front();
    }
  } else if (std::regex_match(req.path, m, JOB_PATH) && m[2] == "heartbeat") {
    send_json(res, 200, {{"ok", true}});
  } else if (std::regex_match(req.path, m, JOB_PATH)) {
    // A good result with 3 items is answered with total 3 and stored 3, unless an answer was set.
    // A failed one gets a bare ok either way.
    if (body.value("ok", false) && !result_answer_) {
      std::size_t n = body.contains("items") && body["items"].is_array() ? body["items"].size() : 0;
      send_json(res, 200, {{"ok", true}, {"total", n}, {"stored", n}});
    } else {
      send_json(res, 200, body.value("ok", false) ? *result_answer_ : Json{{"ok", true}});
    }
  } else if (req.path == "/v1/agent/collect") {
    send_json(res, 200, {{"ok", true}, {"channel_id", body.value("channel_id", Json())}});
  } else if (req.path == "/v1/agent/session") {
    std::string login_url = body.contains("login_url") && body["login_url"].is_string()
                                ? body["login_url"].get<std::string>()
                                : std::string();
    send_json(res, 200, {{"ok", true}, {"host", host_of(login_url)}});
  } else {
    send_json(res, 404, {{"detail", "not found"}});
  }
}

void FakeService::serve_file(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mutex_);
  auto it = files_.find(req.path);
  if (it == files_.end() || req.method != "GET") {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  // The content provider runs after this function has returned, so it shares ownership of its own
  // copy of the bytes.
  auto bytes = std::make_shared<std::string>(it->second.bytes);
  std::optional<std::size_t> cut = std::exchange(it->second.cut, std::nullopt);
  std::string type = it->second.content_type;
  lock.unlock();
  res.status = 200;
  if (!cut) {
    res.set_content(*bytes, type);
    return;
  }
  // The full length is announced, then the stream ends early: the client sees a broken body.
  std::size_t limit = std::min(*cut, bytes->size());
  // For 1000 bytes cut at 300, the length sent is 1000; the first call writes 300, and the next,
  // at offset 300, returns false and ends the connection. A cut at or beyond the size sends the
  // whole file.
  res.set_content_provider(
      bytes->size(), type,
      [bytes, limit](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset >= limit) return false;
        sink.write(bytes->data() + offset, limit - offset);
        return true;
      });
}

void FakeService::record(const httplib::Request& req, int status) {
  ServiceRequest entry{req.method,
                       req.path,
                       req.headers,
                       req.body,
                       Json::parse(req.body, nullptr, false),
                       std::chrono::steady_clock::now(),
                       status};
  // A body that is not JSON, an empty one included, is logged as null; its raw text stays in the
  // entry's body.
  if (entry.json.is_discarded()) entry.json = nullptr;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

std::vector<ServiceRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<ServiceRequest> FakeService::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<ServiceRequest> out;
  for (const auto& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeService::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Counts from the last clear_log, so requests that came before the call count too, and more than
// `count` also passes.
bool FakeService::wait_for(std::string_view path, std::size_t count,
                           std::chrono::milliseconds timeout) const {
  return wait_until(
      [&](const std::vector<ServiceRequest>& log) {
        std::size_t n = 0;
        for (const auto& r : log)
          n += r.path == path;
        return n >= count;
      },
      timeout);
}

// `done` runs with mutex_ held, at once and after each wake-up. It must look only at the log it is
// given: calling requests() from it would deadlock.
bool FakeService::wait_until(const std::function<bool(const std::vector<ServiceRequest>&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(log_); });
}

}  // namespace brimlet::testkit
