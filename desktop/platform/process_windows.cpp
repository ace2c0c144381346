// A child inherits exactly the handles named in its attribute list, even while other
// threads create inheritable handles of their own.

#include <windows.h>

#include <algorithm>
#include <optional>

#include "desktop/platform/process.hpp"
#include "desktop/platform/support_windows.hpp"

namespace brimlet::desktop::platform {

namespace {

using win::Handle;

std::string _name(const std::filesystem::path& program) {
  return win::to_utf8(program.native());
}

// One argument as CommandLineToArgvW and the C runtime read it back: quotes only when
// needed; backslashes doubled only before a quote or the closing quote.
void _append_quoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  for (auto at = argument.begin();; ++at) {
    std::size_t backslashes = 0;
    while (at != argument.end() && *at == L'\\') {
      ++at;
      ++backslashes;
    }
    if (at == argument.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*at == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *at;
  }
  line += L'"';
}

// The program's own name is read up to the next quote, without escapes; a path holds no
// quote, so plain quoting is exact.
std::wstring _command_line(const std::filesystem::path& program,
                           const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program.native() + L"\"";
  for (const std::string& argument : args) {
    line += L' ';
    _append_quoted(line, win::to_wide(argument));
  }
  return line;
}

std::wstring _variable_name(const std::wstring& entry) {
  // Names of the per-drive folders start with '=' ("=C:=C:\\work").
  return entry.substr(0, entry.find(L'=', 1));
}

bool _same_name(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Our environment with the overrides on top, sorted by name without regard to case, as the
// system keeps it; null characters between the entries and two at the end.
std::wstring _environment_block(const EnvOverrides& overrides) {
  std::vector<std::wstring> entries;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1)
      entries.emplace_back(entry);
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : overrides) {
    std::wstring wide_name = win::to_wide(name);
    if (wide_name.empty() || wide_name.find(L'=') != std::wstring::npos ||
        wide_name.find(L'\0') != std::wstring::npos)
      throw ValueError("not an environment variable name: " + name);
    std::erase_if(entries, [&](const std::wstring& entry) {
      return _same_name(_variable_name(entry), wide_name);
    });
    entries.push_back(wide_name + L"=" + win::to_wide(value));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    std::wstring left = _variable_name(a), right = _variable_name(b);
    return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// The null device, inheritable so that it can be a child's standard handle.
Handle _null_device(const std::filesystem::path& program) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null) {
    DWORD error = GetLastError();
    throw win::os_error("cannot open the null device for " + _name(program), error);
  }
  return null;
}

// STARTUPINFOEXW whose attribute list lets the child inherit `handles` and nothing else.
class StartupInfo {
 public:
  StartupInfo(std::vector<HANDLE> handles, HANDLE input, HANDLE output, HANDLE error)
      : handles_(std::move(handles)) {
    info_.StartupInfo.cb = sizeof info_;
    info_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info_.StartupInfo.hStdInput = input;
    info_.StartupInfo.hStdOutput = output;
    info_.StartupInfo.hStdError = error;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      DWORD code = GetLastError();
      throw win::os_error("cannot prepare a process start", code);
    }
    info_.lpAttributeList = list;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DWORD code = GetLastError();
      throw win::os_error("cannot prepare a process start", code);
    }
  }
  StartupInfo(const StartupInfo&) = delete;
  StartupInfo& operator=(const StartupInfo&) = delete;
  ~StartupInfo() {
    if (info_.lpAttributeList) DeleteProcThreadAttributeList(info_.lpAttributeList);
  }
  STARTUPINFOW* get() { return &info_.StartupInfo; }

 private:
  std::vector<HANDLE> handles_;  // the list points here until the process has started
  std::vector<unsigned char> storage_;
  STARTUPINFOEXW info_{};
};

// The started process's handle; its main thread's handle is closed at once.
Handle _create_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                       DWORD flags, std::wstring* environment, StartupInfo& startup) {
  std::wstring line = _command_line(program, args);
  if (line.size() >= 32767) throw ValueError("command line too long for " + _name(program));
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(
          program.c_str(), line.data(), nullptr, nullptr, TRUE,
          flags | EXTENDED_STARTUPINFO_PRESENT | (environment ? CREATE_UNICODE_ENVIRONMENT : 0),
          environment ? environment->data() : nullptr, nullptr, startup.get(), &started)) {
    DWORD error = GetLastError();
    throw win::os_error("cannot start " + _name(program), error);
  }
  CloseHandle(started.hThread);
  return Handle(started.hProcess);
}

}  // namespace

struct OutputChild::Handles {
  Handle process;
  Handle output;
  std::optional<int> status;
};

OutputChild::OutputChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const EnvOverrides& env)
    : handles_(std::make_unique<Handles>()) {
  std::optional<std::wstring> environment;
  if (!env.empty()) environment = _environment_block(env);
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
    DWORD error = GetLastError();
    throw win::os_error("cannot create a pipe for " + _name(program), error);
  }
  Handle reader(read_end), writer(write_end);
  if (!SetHandleInformation(writer.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    DWORD error = GetLastError();
    throw win::os_error("cannot pass a pipe to " + _name(program), error);
  }
  Handle null = _null_device(program);
  StartupInfo startup({null.get(), writer.get()}, null.get(), writer.get(), writer.get());
  handles_->process = _create_process(program, args, CREATE_NO_WINDOW,
                                      environment ? &*environment : nullptr, startup);
  handles_->output = std::move(reader);
}

OutputChild::OutputChild(OutputChild&& other) noexcept = default;

OutputChild::~OutputChild() {
  if (!handles_) return;
  handles_->output.reset();
  if (handles_->process) {
    try {
      wait();
    } catch (const Error&) {
    }
  }
}

std::size_t OutputChild::read(char* buffer, std::size_t size) {
  if (!handles_->output || size == 0) return 0;
  DWORD got = 0;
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
  handles_->status = static_cast<int>(code);
  return *handles_->status;
}

// STARTF_USESTDHANDLES needs inheritable handles and inheritance turned on; the list keeps
// it to the null device alone.
void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Handle null = _null_device(program);
  StartupInfo startup({null.get()}, null.get(), null.get(), null.get());
  _create_process(program, args, CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_NO_WINDOW,
                  nullptr, startup);
}

}  // namespace brimlet::desktop::platform
