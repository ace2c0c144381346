#pragma once
// A browser child process: started with the DevTools pipe on fds 3 and 4, in a process
// group of its own (on Windows a job object) so that its helper processes can be ended
// with it, optionally as another (unprivileged) user (Linux only), and always reaped.

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::automation::detail {

#ifdef _WIN32
using NativePipe = void*;  // a HANDLE, opened for overlapped use
inline constexpr NativePipe NO_PIPE = nullptr;
#else
using NativePipe = int;
inline constexpr NativePipe NO_PIPE = -1;
#endif

struct PipeEnds {
  NativePipe to_child = NO_PIPE;    // we write commands here (the child's fd 3)
  NativePipe from_child = NO_PIPE;  // we read answers here (the child's fd 4)
};

// A user to run a child as, looked up before the child is started. On Windows browsers
// always run as the desktop's own user, so there is never one.
struct RunAs {
  std::string name;
#ifndef _WIN32
  uid_t uid = 0;
  gid_t gid = 0;
#endif
};

struct ChildSetup {
  std::vector<std::string> argv;  // argv[0] is the executable's path
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  std::string stderr_path;        // created (or emptied) for the child's standard error
  // Switches to this user (no supplementary groups) before the program starts; the
  // agent's own user when absent.
  std::optional<RunAs> user;
  std::string workdir;  // where the child starts; empty: our working directory
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the group and reaps the process if that has not happened yet.
  ~ChildProcess();

  // Starts the program of `setup`. stdin and stdout are the null device, stderr goes to
  // `setup.stderr_path`; no other descriptor of ours reaches it. Fails with BrowserError
  // saying why it could not be started (the user switch, the working folder, the exec).
  static ChildProcess spawn(const ChildSetup& setup, PipeEnds& pipe);

#ifdef _WIN32
  int pid() const;  // the system's process id; 0 when there is no process
  bool running() const {
    return process_ != nullptr && !status_;
  }
  // A new handle (the caller's to close) that is signalled when the process ends; null
  // when there is no process.
  void* exit_handle() const;
#else
  pid_t pid() const {
    return pid_;
  }
  bool running() const {
    return pid_ > 0 && !status_;
  }
  // A descriptor that becomes readable when the process ends (-1 when the kernel has none).
  int pidfd() const {
    return pidfd_;
  }
#endif

  // Reaps the process if it has ended; true when it has (now or before).
  bool try_reap();
  // SIGKILL to the whole process group (the browser and its helpers).
  void kill_group();
  // Kills the group if needed and waits for the process.
  void kill_and_reap();
  // Whether any process of the group is still alive (dead ones waiting for their parent
  // to collect them do not count).
  bool group_alive() const;

  // "exited with status 1", "was killed by signal 9", or "is running".
  std::string status_text() const;

 private:
  void release();

#ifdef _WIN32
  void* process_ = nullptr;              // HANDLE
  void* job_ = nullptr;                  // HANDLE of the job that holds it and its helpers
  std::optional<unsigned long> status_;  // exit code once it has ended
#else
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;  // wait status once reaped
#endif
};

#ifndef _WIN32
// In a child between fork and exec (so only system calls): drops every supplementary
// group, then takes the user's group and user id for good. 0 on success, else the errno
// of the failed call, whose name is left in `step`.
int become_user(const RunAs& user, const char*& step) noexcept;
#endif

// A fresh private folder under TMPDIR or /tmp (on Windows the user's temporary folder)
// whose name starts with `prefix`; the path in UTF-8.
std::string make_temp_dir(const std::string& prefix);
// Removes a folder and everything inside; never throws.
void remove_tree(const std::string& path) noexcept;

// A path held as UTF-8 text (as the browser layer keeps them), and back.
std::filesystem::path path_of(std::string_view utf8);
std::string text_of(const std::filesystem::path& path);

// Marks `folder` as in use by this process for as long as the returned descriptor stays
// open: an exclusive lock on the folder's IN_USE_FILE (on Windows the file open without
// sharing), which ends with the process however it ends. -1 when the mark could not be
// made (the folder then counts as in use for an hour).
int hold_folder(const std::string& folder) noexcept;
// Ends a mark hold_folder made (-1: none).
void let_go_folder(int hold) noexcept;
inline constexpr const char* IN_USE_FILE = ".in-use";

// Removes the folders in the temporary folder (as for make_temp_dir) whose names start
// with `prefix`, that belong to this user and that no process holds (see hold_folder):
// what processes killed outright left behind. Returns how many it removed; never throws.
int remove_abandoned_folders(const std::string& prefix) noexcept;

// The last lines of a text file (where a dying process says why), for error texts:
// blank lines dropped, at most `max_lines` lines, joined by " | ", cut to `max_bytes`.
std::string tail_of_file(const std::string& path, std::size_t max_lines = 4,
                         std::size_t max_bytes = 600);

}  // namespace brimlet::automation::detail
