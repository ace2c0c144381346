/*
 * Starts Chromium as a child process driven over a debugging pipe, and manages its isolated
 * contexts with their cookies and localStorage. Browser::launch tries candidates in turn;
 * start_browser prepares a temporary folder, spawns the process and accepts it once it answers a
 * version request. Browser and Context are handles on shared state, and their coroutines copy that
 * pointer first so the state survives while they are suspended. Contexts use the browser's one
 * connection and, when a gate is given, its guard proxy under a credential of their own. Public
 * calls that build an Op turn an expired deadline into that operation's timeout error.
 */
#include "automation/browser.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <boost/asio.hpp>
#include <filesystem>
#include <mutex>

#include "automation/browser_state.hpp"
#include "automation/isolation.hpp"
#include "automation/page_state.hpp"

namespace brimlet::automation {

namespace detail {

using namespace std::chrono_literals;

namespace {

// Browser-level steps (new context, new page, close) share this limit.
constexpr Millis SETUP_LIMIT{30000};

#ifndef _WIN32
// A unix socket path holds 107 bytes; Chromium puts
// "/org.chromium.Chromium.XXXXXX/SingletonSocket" (45) under its temporary folder.
constexpr std::size_t MAX_TMPDIR_BYTES = 107 - 45;
#endif

// The separator depends on the output so far being non-empty, not on the index: {"a", "", "b"}
// with ", " gives "a, , b", while {"", "a"} gives just "a".
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// Everything through the guard: loopback too (Chromium exempts it by default), no QUIC
// (UDP would bypass the proxy), and WebRTC only over proxied connections.
void add_guard_args(const GuardProxy& guard, std::vector<std::string>& args) {
  args.push_back("--proxy-server=" + guard.server());
  args.push_back("--proxy-bypass-list=<-loopback>");
  args.push_back("--disable-quic");
  args.push_back("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
  args.push_back("--dns-prefetch-disable");
}

// Builds the whole argv, program path first. The guard is only read during the call; a null one
// adds no proxy switches.
std::vector<std::string> launch_args(const Candidate& candidate, const LaunchOptions& options,
                                     const std::string& profile, bool sandbox,
                                     const GuardProxy* guard) {
  // The pipe switch makes Chromium speak the DevTools protocol over inherited descriptors instead
  // of a port, which is what the Connection in start_browser expects. With no startup window,
  // there is no page until open_page creates one.
  std::vector<std::string> args = {
      candidate.path,
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile,
      "--no-startup-window",
      // A closed network stays quiet: no updates, sync, metrics, safe-browsing lists.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-breakpad",
      "--disable-crash-reporter",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--disable-field-trial-config",
      "--metrics-recording-only",
      "--no-first-run",
      "--no-default-browser-check",
      "--no-service-autorun",
      "--password-store=basic",
      "--use-mock-keychain",
      "--disable-search-engine-choice-screen",
      "--disable-features=Translate,MediaRouter,OptimizationHints,HttpsUpgrades,"
      "DialMediaRouteProvider,AutofillServerCommunication,CertificateTransparencyComponentUpdater,"
      "InterestFeedContentSuggestions,LensOverlay",
      // Pages keep running at full speed when their window is hidden or in the background.
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      "--disable-ipc-flooding-protection",
      "--disable-hang-monitor",
      "--disable-prompt-on-repost",
      "--disable-dev-shm-usage",
      "--mute-audio",
  };
  if (options.headless) {
    args.push_back("--headless");
    args.push_back("--hide-scrollbars");
  }
  // Only where the host cannot give the sandbox at all (said once on standard error).
  if (!sandbox) args.push_back("--no-sandbox");
  if (guard) add_guard_args(*guard, args);
  // The caller's switches go last. Chromium keeps the last value of a repeated switch, so a second
  // --disable-features replaces the list above instead of adding to it.
  args.insert(args.end(), options.args.begin(), options.args.end());
  return args;
}

// A write to the pipe of a browser that just died raises SIGPIPE, whose default action
// ends the whole process. Unless the program chose a disposition of its own, ignore it;
// the failed write then surfaces as a closed connection. Windows has no such signal.
void ignore_sigpipe() {
#ifndef _WIN32
  // Signal dispositions belong to the whole process, so this is decided once, at the first launch.
  // A handler the program installs later is left alone by further launches.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // With a null new action, sigaction only reports the current one. Anything other than SIG_DFL
    // means the program has made its choice.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
#endif
}

// Returns a browser that has answered, or throws BrowserError with the reason and the end of its
// standard error. When it throws, st is released and its destructor ends the process and removes
// the folder, so a failed candidate leaves nothing for launch to tidy.
asio::awaitable<std::shared_ptr<BrowserState>> start_browser(const Candidate& candidate,
                                                             const LaunchOptions& options,
                                                             const std::optional<RunAs>& user) {
  auto executor = co_await asio::this_coro::executor;
  ignore_sigpipe();
  auto st = std::make_shared<BrowserState>(executor);
  st->executable = candidate.path;
  st->kind = candidate.kind;
  st->headless = options.headless;
  // The folder name begins with the prefix that remove_abandoned_browser_folders searches for. The
  // hold is taken right after creation and released in teardown_now just before removal.
  st->root_dir = make_temp_dir(std::string(BROWSER_FOLDER_PREFIX));
  st->root_hold = hold_folder(st->root_dir);
  st->profile_dir = st->root_dir + "/profile";
  st->stderr_path = st->root_dir + "/stderr.log";
  // Collects the subfolders to create. The loop further down makes them, and hand_over then
  // receives the same list, so a new folder for the browser has to be added here before that
  // point.
  std::vector<std::string> folders = {st->profile_dir};
  std::vector<std::pair<std::string, std::string>> own_vars;
  // Chromium's temporary files (the folder of its singleton socket, which a killed browser
  // leaves behind) go with the rest, unless the path would be too long for that socket.
#ifdef _WIN32
  const std::string tmp = st->root_dir + "\\tmp";
  folders.push_back(tmp);
  own_vars.emplace_back("TEMP", tmp);
  own_vars.emplace_back("TMP", tmp);
#else
  // The limit comes to 107 - 45 = 62 bytes. A path of 62 still fits and becomes TMPDIR; at 63 the
  // folder is not created and TMPDIR is not set here.
  if (const std::string tmp = st->root_dir + "/tmp"; tmp.size() <= MAX_TMPDIR_BYTES) {
    folders.push_back(tmp);
    own_vars.emplace_back("TMPDIR", tmp);
  }
#endif
  ChildSetup setup;
  if (user) {
    // A home of its own: Chromium keeps a few files there besides the profile, and the
    // agent's is not the browser user's to write.
    const std::string home = st->root_dir + "/home";
    folders.push_back(home);
    own_vars.emplace_back("HOME", home);
    setup.workdir = home;
  }
  for (const auto& folder : folders) {
    std::error_code ec;
    std::filesystem::create_directory(path_of(folder), ec);
  }
  // Comes after the folders exist and before the spawn, since the browser runs as this user and
  // must be able to write to them from its start.
  if (user) hand_over(st->root_dir, folders, *user);
  // The string is the reason the sandbox is unavailable, and empty means it can be used. The same
  // value drives both the warning and the --no-sandbox switch, so they cannot disagree.
  const std::string no_sandbox = sandbox_missing(user, candidate.path);
  if (!no_sandbox.empty()) warn_no_sandbox(no_sandbox);
  // The proxy has to exist before launch_args, which puts its address on the command line. The
  // state owns it, so it stays up as long as the browser.
  if (options.gate) st->guard = std::make_shared<GuardProxy>(options.gate);
  setup.argv =
      launch_args(candidate, options, st->profile_dir, no_sandbox.empty(), st->guard.get());
  setup.env = browser_environment(own_environment(), own_vars, options.env);
  setup.stderr_path = st->stderr_path;
  setup.user = user;
  PipeEnds pipe;
  st->process = ChildProcess::spawn(setup, pipe);
  st->conn = std::make_shared<Connection>(executor, pipe.to_child, pipe.from_child);
  st->conn->start();
  // Armed once the connection exists, so a browser that dies during the handshake closes it and
  // the call below fails early instead of using up its timeout.
  st->watch_exit();

  std::string failure;
  try {
    // Spawning succeeds even if the program exits at once, so a real answer is the test of a
    // working browser. options.timeout limits this step alone, and applies anew to each candidate.
    Json version = co_await st->conn->call("Browser.getVersion", no_params(), "",
                                           Clock::now() + options.timeout);
    st->version = version.value("product", std::string());
    co_return st;
  } catch (const DeadlineExpired&) {
    failure = "did not answer within " + std::to_string(options.timeout.count()) + " ms";
  } catch (const BrowserError&) {
    // The pipe closed: the process is ending; say how once it has.
  }
  // Still empty only if the connection failed rather than the deadline. The wait stands here
  // because C++ forbids co_await inside a catch handler; it gives the process up to two seconds to
  // end so that status_text can tell how.
  if (failure.empty()) {
    co_await st->wait_exit(Clock::now() + 2s);
    failure = st->process.status_text();
  }
  // Read before the throw, because releasing st deletes the folder that holds this log.
  std::string said = tail_of_file(st->stderr_path);
  if (!said.empty()) failure += ": " + said;
  throw BrowserError(failure);
}

}  // namespace

BrowserState::BrowserState(asio::any_io_executor ex) : executor(ex), exited(ex) {}

// A destructor cannot await, so it takes the synchronous path. After close() has finished,
// teardown_now returns at once.
BrowserState::~BrowserState() {
  teardown_now();
}

// Watches for the process to end and then closes the connection, which ends calls still waiting on
// it. The handler holds a weak pointer, so a pending wait does not keep the state alive. If there
// is no handle to watch, exit_watch stays empty and wait_exit polls instead.
void BrowserState::watch_exit() {
  auto on_exit = [weak = weak_from_this()](boost::system::error_code ec) {
    // An error here means the wait was cancelled, as when teardown_now closes the watch, and not
    // that the process ended.
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    // Reaped before the notification, so that waiters and the closing message see the final
    // status.
    self->process.try_reap();
    self->exited.notify();
    if (self->conn) self->conn->close("browser process " + self->process.status_text());
  };
#ifdef _WIN32
  HANDLE handle = process.exit_handle();
  if (handle == nullptr) return;
  exit_watch.emplace(executor, handle);
  exit_watch->async_wait(std::move(on_exit));
#else
  if (process.pidfd() < 0) return;
  // The asio descriptor closes the number it is given, while the process object goes on using its
  // own, so it gets a duplicate. Close-on-exec keeps that duplicate out of programs started later.
  int fd = ::fcntl(process.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  exit_watch.emplace(executor, fd);
  // A pidfd turns readable when its process terminates.
  exit_watch->async_wait(asio::posix::descriptor_base::wait_read, std::move(on_exit));
#endif
}

// Returns true once the process has been reaped and false if it is still running at the deadline.
// It sends no signal itself.
asio::awaitable<bool> BrowserState::wait_exit(Clock::time_point deadline) {
  if (exit_watch) {
    try {
      co_await exited.wait([this] { return process.try_reap(); }, deadline);
      co_return true;
    } catch (const DeadlineExpired&) {
    }
    // One last look, so an exit that coincides with the deadline still counts.
    co_return process.try_reap();
  }
  while (!process.try_reap()) {
    if (Clock::now() >= deadline) co_return false;
    // Sleeps in steps of 10 ms, with the last one cut short so as not to run past the deadline.
    co_await sleep_until(std::min(deadline, Clock::now() + 10ms));
  }
  co_return true;
}

// Takes roughly three seconds at most before the teardown: two for the browser process and one for
// its helpers. The flag is set before the first wait, so a second call returns immediately, even
// while the first is still under way.
asio::awaitable<void> BrowserState::close() {
  if (closed) co_return;
  closed = true;
  auto keep = shared_from_this();
  // The profile is thrown away, so an orderly shutdown would save nothing and cost tens
  // of milliseconds: end the browser and its helpers at once.
  process.kill_group();
  co_await wait_exit(Clock::now() + 2s);
  // Helpers may outlive the main process for a moment and still use files in the folder, so their
  // end is awaited before teardown_now removes it.
  for (auto until = Clock::now() + 1s; process.group_alive() && Clock::now() < until;) {
    co_await sleep_until(Clock::now() + 5ms);
  }
  teardown_now();
}

// Runs its steps once, guarded by torn_down; closed cannot serve for that because close() sets it
// long before coming here. The order matters: the connection and exit watch are shut first, the
// process is gone before its folder is deleted, and the proxy is released last so that it outlasts
// the browser.
void BrowserState::teardown_now() noexcept {
  closed = true;
  if (torn_down) return;
  torn_down = true;
  if (conn) conn->close("browser has been closed");
  if (exit_watch) {
    boost::system::error_code ec;
    exit_watch->close(ec);
  }
  // Also ends helper processes that outlived the browser process.
  process.kill_and_reap();
  // The mark first: Windows cannot delete a file that is still open.
  let_go_folder(root_hold);
  root_hold = -1;
  remove_tree(root_dir);
  root_dir.clear();
  // Contexts refer to the proxy weakly, so a context that outlives the browser finds none in
  // drop_credential and does nothing.
  guard.reset();
}

// ---- contexts

ContextState::ContextState(std::shared_ptr<Connection> c, asio::any_io_executor ex)
    : conn(std::move(c)), executor(ex) {}

// Covers a context dropped without Context::close. The request is posted without waiting, since a
// destructor cannot await. An empty id means creation never completed, so there is nothing to
// dispose of.
ContextState::~ContextState() {
  drop_credential();
  if (!closed && !id.empty() && conn) {
    conn->post("Target.disposeBrowserContext", Json{{"browserContextId", id}});
  }
}

// Keeps http and https origins once each, in the order first seen. export_storage revisits them by
// address and uses that order for its result, so values such as "null" must stay out.
void ContextState::note_origin(const std::string& origin) {
  if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0) return;
  if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(origin);
}

void ContextState::drop_credential() {
  // A tag of 0 stands for no credential, the case when the browser runs without a gate.
  if (auto g = guard.lock(); g && credential.tag != 0) g->drop_credential(credential.tag);
}

void ContextState::forget_closed_pages() {
  std::erase_if(pages, [](const std::weak_ptr<PageState>& p) {
    auto page = p.lock();
    return !page || page->closed;
  });
}

// Opens a tab in this context and attaches to it. Internal tabs, the helpers of the storage
// functions, are left out of pages, so init scripts and exposed functions added later and the
// export's first pass do not touch them.
asio::awaitable<std::shared_ptr<PageState>> ContextState::open_page(bool internal, Op& op) {
  auto keep = shared_from_this();
  if (closed) throw BrowserError(op.name + ": context has been closed");
  // Starts on about:blank so that attach finishes before the first real navigation.
  Json target{{"url", "about:blank"}, {"browserContextId", id}};
  Json created = co_await conn->call("Target.createTarget", std::move(target), "", op.deadline);
  auto page = std::make_shared<PageState>(conn, executor);
  page->target_id = created.value("targetId", std::string());
  page->internal = internal;
  // Weak in both directions, as pages holds weak pointers too, so context and page do not keep
  // each other alive.
  page->context = weak_from_this();
  bool attached = false;
  try {
    co_await page->attach(op);
    attached = true;
  } catch (...) {
    // Posted rather than called because a catch handler cannot await; the tab is closed in the
    // background and the original error goes on to the caller.
    conn->post("Target.closeTarget", Json{{"targetId", page->target_id}});
    throw;
  }
  if (attached && !internal) {
    forget_closed_pages();
    pages.push_back(page);
  }
  co_return page;
}

// Writes a saved session into a new context, cookies first, so that they are in place before any
// page of the caller's opens. Both parts share the deadline of op.
asio::awaitable<void> ContextState::import_storage(const StorageImport& storage, Op& op) {
  auto keep = shared_from_this();
  if (!storage.cookies.empty()) {
    bool batch_failed = false;
    Json all{{"cookies", storage.cookies}, {"browserContextId", id}};
    try {
      co_await conn->call("Storage.setCookies", std::move(all), "", op.deadline);
    } catch (const BrowserError&) {
      // Only a flag is set here, since the retry awaits and must therefore run outside the
      // handler.
      batch_failed = true;
    }
    // One cookie the browser refuses fails the whole batch; keep the others.
    if (batch_failed) {
      // With cookies a, b and c where b is refused, the batch fails and this loop then stores a
      // and c and skips b. Setting a cookie that is already there simply overwrites it.
      for (const auto& cookie : storage.cookies) {
        Json one{{"cookies", list_of(cookie)}, {"browserContextId", id}};
        try {
          co_await conn->call("Storage.setCookies", std::move(one), "", op.deadline);
        } catch (const BrowserError&) {
        }
      }
    }
  }
  if (storage.origins.empty()) co_return;
  // localStorage belongs to documents: show each origin in a helper tab whose requests
  // are answered locally with an empty page, and write the entries there.
  auto page = co_await open_page(true, op);
  for (const auto& origin : storage.origins) {
    co_await page->navigate(origin.origin + "/", LoadState::domcontentloaded, op);
    Json args = list_of(origin.local_storage);
    co_await page->helper_call("restoreStorage", {}, std::move(args), op);
    // Noted even though no page of the caller's has shown it, so that a later export includes the
    // imported entries.
    note_origin(origin.origin);
  }
  Json close{{"targetId", page->target_id}};
  co_await conn->call("Target.closeTarget", std::move(close), "", op.deadline);
}

// Collects cookies, then localStorage in two passes: from open pages, then through a helper tab
// for noted origins still lacking. For instance, with origins A and B noted and a page open on B,
// found becomes B, A and the result is put back to A, B.
asio::awaitable<Json> ContextState::export_storage(Op& op) {
  auto keep = shared_from_this();
  Json which{{"browserContextId", id}};
  Json cookies = co_await conn->call("Storage.getCookies", std::move(which), "", op.deadline);
  std::vector<OriginStorage> found;
  auto have = [&](const std::string& origin) {
    return std::any_of(found.begin(), found.end(),
                       [&](const OriginStorage& o) { return o.origin == origin; });
  };
  forget_closed_pages();
  // A copy, because another coroutine may open a page and change the list while this loop awaits.
  auto open = pages;
  for (const auto& weak : open) {
    auto page = weak.lock();
    if (!page || page->closed) continue;
    Json s;
    try {
      s = co_await page->helper_call("storage", {}, no_args(), op);
    } catch (const BrowserError&) {
      continue;  // closed or navigating meanwhile; the origin is read below instead
    }
    // Indexing a missing key of a mutable Json object adds a null, so the string test fails
    // quietly instead of throwing. Pages of one origin share their localStorage, so the first one
    // read is enough.
    if (s.is_object() && s["origin"].is_string() && !have(s["origin"].get<std::string>())) {
      found.push_back({s["origin"].get<std::string>(), s["localStorage"]});
    }
  }
  std::vector<std::string> missing;
  for (const auto& origin : origins) {
    if (!have(origin)) missing.push_back(origin);
  }
  if (!missing.empty()) {
    auto page = co_await open_page(true, op);
    for (const auto& origin : missing) {
      co_await page->navigate(origin + "/", LoadState::domcontentloaded, op);
      Json s = co_await page->helper_call("storage", {}, no_args(), op);
      // Filed under the origin that was asked for, which is the name the ordering step below looks
      // up.
      if (s.is_object()) found.push_back({origin, s["localStorage"]});
    }
    Json close{{"targetId", page->target_id}};
    co_await conn->call("Target.closeTarget", std::move(close), "", op.deadline);
  }
  // Origins in the order they were first shown.
  std::vector<OriginStorage> ordered;
  // This also filters: an origin read from an open page but not noted is left out. Moving is sound
  // because found holds an origin at most once.
  for (const auto& origin : origins) {
    for (auto& f : found) {
      if (f.origin == origin) ordered.push_back(std::move(f));
    }
  }
  co_return make_storage_state(cookies.value("cookies", Json::array()), ordered);
}

}  // namespace detail

using detail::Clock;
using detail::DeadlineExpired;
using detail::Op;

// ---- Browser

int remove_abandoned_browser_folders() noexcept {
  return detail::remove_abandoned_folders(std::string(BROWSER_FOLDER_PREFIX));
}

Browser::Browser(std::shared_ptr<detail::BrowserState> state) : state_(std::move(state)) {}

Browser::~Browser() {
  if (state_) state_->teardown_now();
}

// Throws at once if the locator finds no candidate; otherwise it returns the first one that
// starts, or throws a single error listing the reason for each that did not.
Task<std::unique_ptr<Browser>> Browser::launch(LaunchOptions options) {
  const std::optional<detail::RunAs> user = detail::browser_user();
  std::vector<Candidate> candidates;
  std::string what = options.headless ? "headless" : "with a window";
  if (options.channel) what += ", channel " + *options.channel;
  // An explicit executable bypasses the locator and is the only candidate, so there is no fallback
  // to another browser.
  if (options.executable) {
    std::string name = detail::text_of(detail::path_of(*options.executable).filename());
    // The kind is judged by file name alone: "chrome-headless-shell" counts as the headless shell,
    // "chrome" as full Chromium. The folder part of the path plays no role.
    bool shell = name.find("headless") != std::string::npos;
    candidates.push_back(
        {*options.executable, shell ? BrowserKind::headless_shell : BrowserKind::chromium});
  } else {
    BrowserLocator locator =
        options.locator ? *options.locator : BrowserLocator::from_environment();
    candidates = locator.candidates(options.headless, options.channel);
    if (candidates.empty()) {
      throw BrowserError("no browser found (" + what + "); looked for " +
                         detail::join(locator.places(options.headless, options.channel), ", "));
    }
  }
  std::vector<std::string> failures;
  for (const auto& candidate : candidates) {
    if (!options.headless && candidate.kind == BrowserKind::headless_shell) {
      failures.push_back(candidate.path + ": the headless shell cannot show a window");
      continue;
    }
    std::string failure;
    try {
      auto state = co_await detail::start_browser(candidate, options, user);
      co_return std::unique_ptr<Browser>(new Browser(std::move(state)));
    } catch (const BrowserError& e) {
      // Only a BrowserError moves on to the next candidate; exceptions of other types leave launch
      // directly.
      failure = e.message();
    }
    failures.push_back(candidate.path + ": " + failure);
  }
  throw BrowserError("could not launch a browser (" + what + "): " + detail::join(failures, "; "));
}

Task<std::unique_ptr<Context>> Browser::new_context(ContextOptions options) {
  auto st = state_;
  detail::StorageImport storage;
  // Parsed before the options are moved and before the browser is asked for anything, so a state
  // that cannot be read fails without creating a context.
  if (options.storage_state) storage = detail::read_storage_state(*options.storage_state);
  if (st->closed || st->conn->closed())
    throw BrowserError("browser.new_context: browser has been closed");
  Op op("browser.new_context", "", detail::SETUP_LIMIT);
  auto ctx = std::make_shared<detail::ContextState>(st->conn, st->executor);
  ctx->options = std::move(options);
  // The import works from the parsed copy, so the context does not hold on to the raw session.
  ctx->options.storage_state.reset();
  ctx->headless = st->headless;
  ctx->guard = st->guard;
  // Chromium keeps proxy credentials per browser context, so each context is told apart
  // by its own.
  if (st->guard) ctx->credential = st->guard->add_credential();
  // If a step in here throws, ctx is released, and its destructor drops the credential and
  // disposes of the context if it already had an id.
  try {
    // Ties the context to the debugging connection: Chromium disposes of it when that connection
    // ends.
    Json params{{"disposeOnDetach", true}};
    Json created =
        co_await st->conn->call("Target.createBrowserContext", std::move(params), "", op.deadline);
    ctx->id = created.value("browserContextId", std::string());
    // Sent before the import or the caller can open a tab, so downloads are already denied when
    // the first page loads.
    st->conn->post("Browser.setDownloadBehavior",
                   Json{{"behavior", "deny"}, {"browserContextId", ctx->id}});
    if (!storage.cookies.empty() || !storage.origins.empty()) {
      co_await ctx->import_storage(storage, op);
    }
  } catch (const DeadlineExpired&) {
    throw op.timeout();
  }
  co_return std::unique_ptr<Context>(new Context(std::move(ctx)));
}

// Builds no Op and reports no timeout, since the waits inside BrowserState::close end by
// themselves.
Task<void> Browser::close() {
  auto st = state_;
  co_await st->close();
}

std::vector<GuardProxy::Refusal> Browser::guard_refusals() const {
  return state_->guard ? state_->guard->refusals() : std::vector<GuardProxy::Refusal>{};
}

const std::string& Browser::version() const {
  return state_->version;
}
const std::string& Browser::executable() const {
  return state_->executable;
}
int Browser::pid() const {
  return state_->process.pid();
}
const std::string& Browser::profile_dir() const {
  return state_->profile_dir;
}
// Two separate signs: closed is set by close() or a teardown, whereas the connection also closes
// by itself when the process dies.
bool Browser::is_connected() const {
  return !state_->closed && !state_->conn->closed();
}

Task<Json> Browser::send(std::string method, Json params) {
  auto st = state_;
  // The Op takes the method name before the call below moves it away. The empty session argument
  // addresses the browser itself, not a page.
  Op op("browser.send", method, detail::SETUP_LIMIT);
  try {
    co_return co_await st->conn->call(std::move(method), std::move(params), "", op.deadline);
  } catch (const DeadlineExpired&) {
    throw op.timeout();
  }
}

// ---- Context

Context::Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

// Disposal happens in ~ContextState, when the last reference goes. A call still suspended holds
// one, so the browser context can outlive this handle until that call ends.
Context::~Context() = default;

Task<std::unique_ptr<Page>> Context::new_page() {
  auto ctx = state_;
  Op op("context.new_page", "", detail::SETUP_LIMIT);
  try {
    auto page = co_await ctx->open_page(false, op);
    co_return std::unique_ptr<Page>(new Page(std::move(page)));
  } catch (const DeadlineExpired&) {
    throw op.timeout();
  }
}

Task<void> Context::add_init_script(std::string source) {
  auto ctx = state_;
  Op op("context.add_init_script", "", detail::SETUP_LIMIT);
  // Recorded in the context, then sent to the pages open now. The list is copied before the loop,
  // because a page may open while it awaits.
  ctx->init_scripts.push_back(source);
  ctx->forget_closed_pages();
  auto pages = ctx->pages;
  try {
    for (const auto& weak : pages) {
      if (auto page = weak.lock()) co_await page->add_init_script(source, op);
    }
  } catch (const DeadlineExpired&) {
    throw op.timeout();
  }
}

Task<void> Context::expose_function(std::string name, ExposedFunction function) {
  auto ctx = state_;
  Op op("context.expose_function", name, detail::SETUP_LIMIT);
  // The context keeps the function behind a shared pointer; the open pages are only given its
  // name.
  ctx->functions.emplace_back(name, std::make_shared<ExposedFunction>(std::move(function)));
  ctx->forget_closed_pages();
  auto pages = ctx->pages;
  try {
    for (const auto& weak : pages) {
      if (auto page = weak.lock()) co_await page->expose(name, op);
    }
  } catch (const DeadlineExpired&) {
    throw op.timeout();
  }
}

Task<Json> Context::storage_state() {
  auto ctx = state_;
  Op op("context.storage_state", "", detail::SETUP_LIMIT);
  try {
    co_return co_await ctx->export_storage(op);
  } catch (const DeadlineExpired&) {
    throw op.timeout();
  }
}

// A second call returns at once. Setting closed first also keeps the destructor from disposing
// again, and the credential is dropped even if the connection is already gone. An expired deadline
// or a lost browser is not reported to the caller.
Task<void> Context::close() {
  auto ctx = state_;
  if (ctx->closed) co_return;
  ctx->closed = true;
  ctx->drop_credential();
  if (ctx->conn->closed()) co_return;
  Json params{{"browserContextId", ctx->id}};
  try {
    co_await ctx->conn->call("Target.disposeBrowserContext", std::move(params), "",
                             Clock::now() + detail::SETUP_LIMIT);
  } catch (const DeadlineExpired&) {
  } catch (const BrowserError&) {
    // Already gone with its browser.
  }
}

}  // namespace brimlet::automation
