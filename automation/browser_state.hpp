#pragma once
// The shared state behind Browser and Context (a page's is in page_state.hpp). Private to
// the library: the public objects hold these by shared pointer, so coroutines in flight
// keep what they use alive while the owner decides when to close.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include "automation/browser.hpp"
#include "automation/connection.hpp"
#include "automation/op.hpp"
#include "automation/process.hpp"
#include "automation/storage.hpp"

namespace brimlet::automation::detail {

class BrowserState : public std::enable_shared_from_this<BrowserState> {
 public:
  explicit BrowserState(asio::any_io_executor executor);
  ~BrowserState();  // kills, reaps and removes the profile if close() did not run

  asio::awaitable<void> close();
  // Waits until the process has ended (false when the deadline passes first).
  asio::awaitable<bool> wait_exit(Clock::time_point deadline);
  void watch_exit();
  void teardown_now() noexcept;

  asio::any_io_executor executor;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<GuardProxy> guard;  // none: the browser connects by itself
  ChildProcess process;
#ifdef _WIN32
  std::optional<asio::windows::object_handle> exit_watch;  // the process's end
#else
  std::optional<asio::posix::stream_descriptor> exit_watch;  // the process's pidfd
#endif
  Signal exited;
  std::string root_dir;  // holds profile/ and stderr.log
  int root_hold = -1;    // marks root_dir as in use (hold_folder)
  std::string profile_dir;
  std::string stderr_path;
  std::string executable;
  std::string version;
  BrowserKind kind = BrowserKind::chromium;
  bool headless = true;
  bool closed = false;
  bool torn_down = false;
};

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  ContextState(std::shared_ptr<Connection> conn, asio::any_io_executor executor);
  ~ContextState();

  // Opens a tab in this context. Internal tabs carry no init scripts or functions and
  // answer every request with an empty page (for reading and writing localStorage).
  asio::awaitable<std::shared_ptr<PageState>> open_page(bool internal, Op& op);
  asio::awaitable<void> import_storage(const StorageImport& storage, Op& op);
  asio::awaitable<Json> export_storage(Op& op);
  void note_origin(const std::string& origin);
  void forget_closed_pages();
  // The guard proxy no longer lets this context's credential through.
  void drop_credential();

  std::shared_ptr<Connection> conn;
  asio::any_io_executor executor;
  std::string id;
  ContextOptions options;
  bool headless = true;
  bool closed = false;
  std::weak_ptr<GuardProxy> guard;  // the browser's, if any
  // What its pages answer the guard proxy with; its refusals carry the tag.
  GuardProxy::Credential credential;
  std::vector<std::string> init_scripts;
  std::vector<std::pair<std::string, std::shared_ptr<ExposedFunction>>> functions;
  std::vector<std::weak_ptr<PageState>> pages;
  std::vector<std::string> origins;  // http(s) origins its pages have shown, first seen first
};

}  // namespace brimlet::automation::detail
