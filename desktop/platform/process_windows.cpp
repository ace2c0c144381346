// A child inherits exactly the handles named in its attribute list, even while other
// threads create inheritable handles of their own.

#include <windows.h>

#include <algorithm>
#include <optional>

#include "base/win32.hpp"
#include "desktop/platform/process.hpp"

namespace brimlet::desktop::platform {

namespace win = base::win;

namespace {

using win::Handle;

std::string _name(const std::filesystem::path& program) {
  return win::to_utf8(program.native());
}

// Our environment with the overrides on top.
std::wstring _environment_block(const EnvOverrides& overrides) {
  // Overrides are appended after our own entries, so a replaced name reaches environment_block
  // twice, the new value later.
  std::vector<std::wstring> entries = win::environment_entries();
  for (const auto& [name, value] : overrides) {
    // An "=" in the name would move the border between name and value: "A=B" with value "c" would
    // read as A set to "B=c". A zero character would end the entry early.
    std::wstring wide_name = win::to_wide(name);
    if (wide_name.empty() || wide_name.find(L'=') != std::wstring::npos ||
        wide_name.find(L'\0') != std::wstring::npos)
      throw ValueError("not an environment variable name: " + name);
    entries.push_back(wide_name + L"=" + win::to_wide(value));
  }
  return win::environment_block(std::move(entries));
}

// Keeps the error's kind and adds which program the device was meant for.
Handle _null_device(const std::filesystem::path& program) {
  try {
    return win::null_device();
  } catch (const Error& e) {
    throw Error(e.kind(), e.message() + " for " + _name(program));
  }
}

}  // namespace

struct OutputChild::Handles {
  Handle process;
  Handle output;
  // Empty until a wait succeeds; later waits answer from here.
  std::optional<int> status;
};

OutputChild::OutputChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const EnvOverrides& env)
    : handles_(std::make_unique<Handles>()) {
  // Stays empty without overrides, and the null pointer then passed on lets the child inherit our
  // environment. It is declared out here because the block must live until create_process returns.
  std::optional<std::wstring> environment;
  if (!env.empty()) environment = _environment_block(env);
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
    // Taken before the message is built, since calls made on the way could replace the thread's
    // last error.
    DWORD error = GetLastError();
    throw win::os_error("cannot create a pipe for " + _name(program), error);
  }
  Handle reader(read_end), writer(write_end);
  // CreatePipe without attributes makes both ends non-inheritable. Only the write end is opened up
  // for the child.
  if (!SetHandleInformation(writer.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    DWORD error = GetLastError();
    throw win::os_error("cannot pass a pipe to " + _name(program), error);
  }
  Handle null = _null_device(program);
  win::StartupInfo startup({null.get(), writer.get()}, null.get(), writer.get(), writer.get());
  handles_->process = win::create_process(program, args, CREATE_NO_WINDOW,
                                          environment ? &*environment : nullptr, startup);
  // The writer closes when the constructor returns, which leaves the child's side as the only one
  // writing. If we kept ours open, read would never meet the broken pipe that marks the end.
  handles_->output = std::move(reader);
}

OutputChild::OutputChild(OutputChild&& other) noexcept = default;

OutputChild::~OutputChild() {
  // An object that was moved from holds nothing.
  if (!handles_) return;
  // The read end closes before the wait, so a child blocked on a full pipe gets a write error
  // instead of holding us forever. The wait itself has no time limit.
  handles_->output.reset();
  if (handles_->process) {
    // An exception leaving a destructor would terminate the program.
    try {
      wait();
    } catch (const Error&) {
    }
  }
}

std::size_t OutputChild::read(char* buffer, std::size_t size) {
  if (!handles_->output || size == 0) return 0;
  DWORD got = 0;
  // One call asks for at most 1,048,576 bytes, so the size fits a DWORD on 64-bit systems too;
  // callers loop for the rest.
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
  if (ReadFile(handles_->output.get(), buffer, wanted, &got, nullptr)) return got;
  DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE) return 0;  // every writer has gone: the end
  throw win::os_error("cannot read a child's output", error);
}

int OutputChild::wait() {
  if (handles_->status) return *handles_->status;
  DWORD code = 0;
  if (WaitForSingleObject(handles_->process.get(), INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(handles_->process.get(), &code)) {
    DWORD error = GetLastError();
    throw win::os_error("cannot wait for a child", error);
  }
  // Codes from 0x80000000 up turn negative: 0xC0000005 is answered as -1073741819.
  handles_->status = static_cast<int>(code);
  return *handles_->status;
}

// STARTF_USESTDHANDLES needs inheritable handles and inheritance turned on; the list keeps
// it to the null device alone.
void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Handle null = _null_device(program);
  win::StartupInfo startup({null.get()}, null.get(), null.get(), null.get());
  // The returned process handle is dropped at once, which does not end the program. It gets our
  // environment and no console of ours.
  win::create_process(program, args, CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_NO_WINDOW,
                      nullptr, startup);
}

}  // namespace brimlet::desktop::platform
