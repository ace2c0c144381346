// Windows: the DevTools pipe reaches Chromium as the C runtime's descriptors 3 and 4,
// inherited through the start-up record's runtime block (an int count, a flag byte per
// descriptor, then a HANDLE per descriptor), as the C runtime of any child reads it. Our
// ends are named pipes opened for overlapped use (asio needs that); the child's ends are
// plain, and the child inherits them and nothing else. The browser and its helpers share a
// job object, which also ends them when this process ends.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "automation/errors.hpp"
#include "automation/process.hpp"
#include "base/crypto.hpp"
#include "base/win32.hpp"

namespace brimlet::automation::detail {

namespace {

namespace win = base::win;
using win::Handle;

// The C runtime's flags for an inherited descriptor.
constexpr unsigned char CRT_OPEN = 0x01;
constexpr unsigned char CRT_PIPE = 0x08;
constexpr unsigned char CRT_DEVICE = 0x40;
constexpr DWORD PIPE_BUFFER = 1 << 16;

std::string why(const std::string& what, DWORD code) {
  return win::os_error(what, code).message();
}

std::wstring random_suffix() {
  std::array<unsigned char, 8> salt{};
  base::crypto::random_bytes(salt);
  return win::to_wide(base::crypto::hex(salt));
}

struct PipePair {
  Handle ours;    // overlapped
  Handle childs;  // inheritable
};

// One direction of the DevTools pipe. A single instance, taken by our own open at once,
// under a name nobody can guess; remote clients are refused.
PipePair make_pipe(bool we_write) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\brimlet-devtools-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++counter) + L"-" + random_suffix();
  PipePair pair;
  pair.ours = Handle(
      CreateNamedPipeW(name.c_str(),
                       (we_write ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                           FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, PIPE_BUFFER, PIPE_BUFFER, 0, nullptr));
  if (!pair.ours) throw BrowserError(why("cannot make a pipe for the browser", GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pair.childs = Handle(CreateFileW(name.c_str(), we_write ? GENERIC_READ : GENERIC_WRITE, 0,
                                   &inherit, OPEN_EXISTING, 0, nullptr));
  if (!pair.childs) throw BrowserError(why("cannot open a pipe for the browser", GetLastError()));
  return pair;
}

Handle open_stderr(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle file(CreateFileW(path_of(path).c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw BrowserError(why("cannot open " + path + " for the browser", GetLastError()));
  return file;
}

std::vector<unsigned char> runtime_block(const std::array<HANDLE, 5>& handles,
                                         const std::array<unsigned char, 5>& flags) {
  const int count = static_cast<int>(handles.size());
  std::vector<unsigned char> block(sizeof(int) + handles.size() * (1 + sizeof(HANDLE)));
  std::memcpy(block.data(), &count, sizeof(int));
  std::memcpy(block.data() + sizeof(int), flags.data(), flags.size());
  std::memcpy(block.data() + sizeof(int) + flags.size(), handles.data(),
              handles.size() * sizeof(HANDLE));
  return block;
}

// A job whose processes all end when the last handle to it closes (ours, at the latest
// when this process ends).
Handle make_job() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) throw BrowserError(why("cannot make a job for the browser", GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    throw BrowserError(why("cannot set up a job for the browser", GetLastError()));
  }
  return job;
}

std::wstring environment_of(const std::vector<std::string>& entries) {
  std::vector<std::wstring> wide;
  wide.reserve(entries.size());
  for (const std::string& entry : entries)
    wide.push_back(win::to_wide(entry));
  return win::environment_block(std::move(wide));
}

std::filesystem::path temp_root() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD got = GetTempPathW(MAX_PATH + 2, buffer);
  if (got == 0 || got > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buffer, got)).lexically_normal();
}

std::filesystem::path mark_of(const std::filesystem::path& folder) {
  return folder / IN_USE_FILE;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    process_ = std::exchange(other.process_, nullptr);
    job_ = std::exchange(other.job_, nullptr);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  if (process_ && !status_) kill_and_reap();
  if (process_) CloseHandle(process_);
  if (job_) CloseHandle(job_);
  process_ = nullptr;
  job_ = nullptr;
}

ChildProcess ChildProcess::spawn(const ChildSetup& setup, PipeEnds& pipe_ends) {
  PipePair commands = make_pipe(true);
  PipePair answers = make_pipe(false);
  Handle null = win::null_device();
  Handle err_out = open_stderr(setup.stderr_path);
  std::vector<unsigned char> block = runtime_block(
      {null.get(), null.get(), err_out.get(), commands.childs.get(), answers.childs.get()},
      {CRT_OPEN | CRT_DEVICE, CRT_OPEN | CRT_DEVICE, CRT_OPEN, CRT_OPEN | CRT_PIPE,
       CRT_OPEN | CRT_PIPE});
  win::StartupInfo startup({null.get(), err_out.get(), commands.childs.get(), answers.childs.get()},
                           null.get(), null.get(), err_out.get(), std::move(block));

  Handle job = make_job();
  std::wstring environment = environment_of(setup.env);
  const std::vector<std::string> args(setup.argv.begin() + 1, setup.argv.end());
  Handle thread;
  Handle process;
  try {
    process =
        win::create_process(path_of(setup.argv.at(0)), args, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                            &environment, startup, path_of(setup.workdir), &thread);
  } catch (const Error& e) {
    throw BrowserError("cannot be started (" + e.message() + ")");
  }
  // In the job before it runs, so that every helper it starts is in the job too.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    throw BrowserError("cannot be started (" + why("joining its job", code) + ")");
  }
  ResumeThread(thread.get());

  ChildProcess child;
  child.process_ = process.release();
  child.job_ = job.release();
  pipe_ends.to_child = commands.ours.release();
  pipe_ends.from_child = answers.ours.release();
  return child;
}

int ChildProcess::pid() const {
  return process_ ? static_cast<int>(GetProcessId(process_)) : 0;
}

void* ChildProcess::exit_handle() const {
  if (!process_) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), process_, GetCurrentProcess(), &copy, SYNCHRONIZE,
                       FALSE, 0)) {
    return nullptr;
  }
  return copy;
}

bool ChildProcess::try_reap() {
  if (status_) return true;
  if (!process_) return false;
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  status_ = code;
  return true;
}

void ChildProcess::kill_group() {
  if (job_) {
    TerminateJobObject(job_, 1);
  } else if (process_ && !status_) {
    TerminateProcess(process_, 1);
  }
}

void ChildProcess::kill_and_reap() {
  if (!process_) return;
  kill_group();
  // Termination is asynchronous; wait a bounded while so that nothing of the browser runs
  // after teardown.
  WaitForSingleObject(process_, 5000);
  for (int i = 0; i < 200 && group_alive(); ++i)
    Sleep(5);
  if (!try_reap()) status_ = 1;
}

bool ChildProcess::group_alive() const {
  if (!job_) return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &info, sizeof info,
                                 nullptr)) {
    return false;
  }
  return info.ActiveProcesses > 0;
}

std::string ChildProcess::status_text() const {
  if (!status_) return "is running";
  // Crashes end with an NTSTATUS (0xC0000005 and the like), clearer in hexadecimal.
  if (*status_ >= 0xC0000000UL) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", *status_);
    return std::string("ended with status ") + code;
  }
  return "exited with status " + std::to_string(*status_);
}

std::string make_temp_dir(const std::string& prefix) {
  const std::filesystem::path root = temp_root();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path folder = root / (path_of(prefix).native() + random_suffix());
    if (CreateDirectoryW(folder.c_str(), nullptr)) return text_of(folder);
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) {
      throw BrowserError(why("cannot create a profile folder in " + text_of(root), code));
    }
  }
  throw BrowserError("cannot create a profile folder in " + text_of(root) + ": every name taken");
}

int hold_folder(const std::string& folder) noexcept {
  int fd = -1;
  try {
    const std::filesystem::path mark = mark_of(path_of(folder));
    if (_wsopen_s(&fd, mark.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_NOINHERIT | _O_BINARY,
                  _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0) {
      return -1;
    }
  } catch (const std::exception&) {
    return -1;
  }
  return fd;
}

void let_go_folder(int hold) noexcept {
  if (hold >= 0) _close(hold);
}

int remove_abandoned_folders(const std::string& prefix) noexcept {
  // A folder without its mark may be one whose owner is just making it.
  constexpr auto UNMARKED_GRACE = std::chrono::hours(1);
  int removed = 0;
  try {
    const std::filesystem::path root = temp_root();
    const std::wstring wide_prefix = path_of(prefix).native();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!it->path().filename().native().starts_with(wide_prefix)) continue;
      std::error_code kind;
      if (!std::filesystem::is_directory(it->symlink_status(kind))) continue;
      const std::filesystem::path mark = mark_of(it->path());
      // The folder's holder has its mark open without sharing: opening it fails.
      int fd = -1;
      bool abandoned = false;
      if (_wsopen_s(&fd, mark.c_str(), _O_RDONLY | _O_NOINHERIT | _O_BINARY, _SH_DENYRW, 0) == 0) {
        _close(fd);
        abandoned = true;
      } else if (errno == ENOENT) {
        std::error_code time_error;
        const auto modified = std::filesystem::last_write_time(it->path(), time_error);
        abandoned = !time_error &&
                    std::filesystem::file_time_type::clock::now() - modified > UNMARKED_GRACE;
      }
      if (abandoned) {
        remove_tree(text_of(it->path()));
        ++removed;
      }
    }
  } catch (const std::exception&) {
  }
  return removed;
}

}  // namespace brimlet::automation::detail
