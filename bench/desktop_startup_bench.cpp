// Whole-process start-up of the desktop program against a minimal WebKitGTK program
// showing the same page: from starting the process to the first frame on the display that
// shows the page, and the memory (PSS) of each whole process tree at that moment.
//
//   bench_desktop_startup RUNS DESKTOP_PROGRAM PEER_SCRIPT PAGE_FOLDER [PYTHON]
//
// Both run on a private Xvfb display, in a fresh home folder each run, under whatever
// session bus the caller provides (bench/run_desktop_startup starts one). The page is
// PAGE_FOLDER/login.html served on 127.0.0.1; the desktop program is pointed at it as its
// service, with a headless shell already in place so that it opens the page at once.
// "Painted" is decided the same way for both: polling the root window until it holds
// the page's background and its orange block.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/fixture_server.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/xvfb.hpp"

// Last: Xlib defines macros (Success, None, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

extern "C" char** environ;

constexpr std::uint32_t BACKGROUND = 0xFCFAF6;
constexpr std::uint32_t BLOCK = 0xF5A200;
// The page's block is 400 x 300 px; the window at least 1200 x 820.
constexpr long BLOCK_PIXELS = 400 * 300;
constexpr long BACKGROUND_PIXELS = 1200 * 820 - 400 * 300;
constexpr auto PAINT_LIMIT = 60s;
constexpr char HEADLESS_SHELL[] = "/usr/lib/chromium/chromium-headless-shell";

bool near(std::uint32_t pixel, std::uint32_t colour) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const int a = (pixel >> shift) & 0xFF;
    const int b = (colour >> shift) & 0xFF;
    if (std::abs(a - b) > 3) return false;
  }
  return true;
}

// The display, watched for the page's colours.
class PageWatch {
 public:
  explicit PageWatch(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (!display_) throw std::runtime_error("cannot open display " + name);
    root_ = DefaultRootWindow(display_);
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, root_, &attributes);
    width_ = attributes.width;
    height_ = attributes.height;
  }
  ~PageWatch() { XCloseDisplay(display_); }
  PageWatch(const PageWatch&) = delete;
  PageWatch& operator=(const PageWatch&) = delete;

  // Most of the page's background and nearly all of its block are on the screen.
  bool shows_page() {
    XImage* image = XGetImage(display_, root_, 0, 0, width_, height_, AllPlanes, ZPixmap);
    if (!image) return false;
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
    long background = 0, block = 0;
    for (int y = 0; y < height_; ++y) {
      const char* row = image->data + static_cast<long>(y) * image->bytes_per_line;
      for (int x = 0; x < width_; ++x) {
        std::uint32_t pixel;
        if (direct) {
          std::memcpy(&pixel, row + 4 * x, 4);
        } else {
          pixel = static_cast<std::uint32_t>(XGetPixel(image, x, y));
        }
        pixel &= 0xFFFFFF;
        if (near(pixel, BACKGROUND))
          ++background;
        else if (near(pixel, BLOCK))
          ++block;
      }
    }
    XDestroyImage(image);
    return block >= BLOCK_PIXELS * 9 / 10 && background >= BACKGROUND_PIXELS / 2;
  }

 private:
  Display* display_;
  Window root_;
  int width_ = 0;
  int height_ = 0;
};

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code code;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", code)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;)
      out.push_back(child);
  }
  return out;
}

std::vector<pid_t> tree_of(pid_t pid) {
  std::vector<pid_t> seen, todo{pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    seen.push_back(p);
    for (pid_t child : children_of(p))
      todo.push_back(child);
  }
  return seen;
}

// Nothing for a process that has gone meanwhile.
std::optional<long> pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return std::nullopt;
}

// A headless shell in the home folder's browsers folder, where the desktop looks for one
// (LOCALAPPDATA unset), so that it skips the first-run preparation and opens the
// service's login page at once.
void put_shell(const fs::path& home) {
  const fs::path dir = home / "Brimlet" / "browsers" / "chromium_headless_shell-0" / "chrome-linux";
  fs::create_directories(dir);
  fs::create_symlink(HEADLESS_SHELL, dir / "headless_shell");
}

std::vector<std::string> environment(const fs::path& home, const std::string& display,
                                     const std::string& service) {
  const std::vector<std::pair<std::string, std::string>> set = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"DISPLAY", display},
      {"BRIMLET_SERVER_URL", service},
      {"LOCALAPPDATA", ""},              // the local data folder in the home folder
      {"PLAYWRIGHT_BROWSERS_PATH", ""},  // its default
  };
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::none_of(set.begin(), set.end(), [&](const auto& s) { return s.first == name; })) {
      out.push_back(entry);
    }
  }
  for (const auto& [name, value] : set) {
    if (!value.empty()) out.push_back(name + "=" + value);  // empty: left out
  }
  return out;
}

pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

void end_tree(pid_t pid) {
  const std::vector<pid_t> tree = tree_of(pid);
  kill(-pid, SIGKILL);
  for (pid_t p : tree)
    kill(p, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The web processes are not ours to reap; wait until they are gone.
  const auto until = Clock::now() + 10s;
  for (pid_t p : tree) {
    while (p != pid && kill(p, 0) == 0 && Clock::now() < until)
      std::this_thread::sleep_for(10ms);
  }
}

struct Result {
  double seconds = 0;
  double pss_mib = 0;
};

Result measure(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               PageWatch& screen) {
  const auto begin = Clock::now();
  const pid_t pid = start(argv, env);
  while (!screen.shows_page()) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      throw std::runtime_error(argv[0] + " ended before showing the page (status " +
                               std::to_string(status) + ")");
    }
    if (Clock::now() - begin > PAINT_LIMIT) {
      end_tree(pid);
      throw std::runtime_error(argv[0] + " showed no page within 60 s");
    }
    std::this_thread::sleep_for(5ms);
  }
  Result result;
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  long kib = 0;
  for (pid_t p : tree_of(pid)) {
    const auto pss = pss_kib(p);
    if (!pss && p == pid) throw std::runtime_error("cannot read the memory of " + argv[0]);
    kib += pss.value_or(0);
  }
  result.pss_mib = kib / 1024.0;
  end_tree(pid);
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "min/median/max" of values, each with `precision` decimals.
std::string spread(const std::vector<double>& values, int precision) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.*f/%.*f/%.*f", precision, *low, precision, median(values),
                precision, *high);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s RUNS DESKTOP_PROGRAM PEER_SCRIPT PAGE_FOLDER [PYTHON]\n",
                 argv[0]);
    return 2;
  }
  try {
    const int runs = std::max(1, std::atoi(argv[1]));
    const std::string desktop = argv[2];
    const std::string peer = argv[3];
    const std::string python = argc > 5 ? argv[5] : "/usr/bin/python3";

    brimlet::testkit::FixtureServer site(argv[4]);
    site.start();
    brimlet::testkit::Xvfb x;
    if (!x.running()) throw std::runtime_error("Xvfb did not start");
    PageWatch screen(x.display());
    if (screen.shows_page()) throw std::runtime_error("the display shows the page already");

    const std::string service = site.url("");
    const std::string page = site.url("/login.html");
    std::vector<double> ours_s, ours_mib, peer_s, peer_mib;
    for (int run = 0; run < runs; ++run) {
      Result ours, theirs;
      // Alternate the order, so that neither always runs right after the other.
      for (int turn = 0; turn < 2; ++turn) {
        const bool ours_turn = (turn == 0) == (run % 2 == 0);
        brimlet::testkit::TempDir home("brimlet-bench-home");
        put_shell(home.path());
        const auto env = environment(home.path(), x.display(), service);
        if (ours_turn) {
          ours = measure({desktop}, env, screen);
        } else {
          theirs = measure({python, peer, page}, env, screen);
        }
        std::this_thread::sleep_for(300ms);
      }
      std::printf("run %d: brimlet-desktop %.3f s %.1f MiB | WebKitGTK peer %.3f s %.1f MiB\n",
                  run + 1, ours.seconds, ours.pss_mib, theirs.seconds, theirs.pss_mib);
      std::fflush(stdout);
      ours_s.push_back(ours.seconds);
      ours_mib.push_back(ours.pss_mib);
      peer_s.push_back(theirs.seconds);
      peer_mib.push_back(theirs.pss_mib);
    }
    // Round by round: ours of run r against the peer's of run r.
    std::vector<double> time_ratio, memory_ratio;
    for (std::size_t i = 0; i < ours_s.size(); ++i) {
      time_ratio.push_back(ours_s[i] / peer_s[i]);
      memory_ratio.push_back(ours_mib[i] / peer_mib[i]);
    }
    std::printf("min/median/max of %d interleaved runs\n", runs);
    std::printf("brimlet-desktop: %s s to the painted page, %s MiB PSS\n",
                spread(ours_s, 3).c_str(), spread(ours_mib, 1).c_str());
    std::printf("WebKitGTK peer:  %s s to the painted page, %s MiB PSS\n",
                spread(peer_s, 3).c_str(), spread(peer_mib, 1).c_str());
    std::printf("time ratio %s (target <= 0.8), memory ratio %s (target <= 0.8)\n",
                spread(time_ratio, 2).c_str(), spread(memory_ratio, 2).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_desktop_startup: %s\n", e.what());
    return 1;
  }
  return 0;
}
