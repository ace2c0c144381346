/*
 * Converts text between UTF-8 and UTF-16 and prepares and starts child processes through the
 * Windows API. create_process joins the parts: it takes the line from command_line, an optional
 * block made by environment_block and a StartupInfo that names the handles to inherit, and returns
 * an owned process handle. Failed system calls become OSErrors through os_error, whose callers
 * save GetLastError first, while unusable input is a ValueError.
 */
#include <algorithm>
#include <climits>

#include "base/win32.hpp"

namespace brimlet::base::win {

namespace {

std::string name_of(const std::filesystem::path& program) {
  return to_utf8(program.native());
}

// One argument: quotes only when needed; backslashes doubled only before a quote or the
// closing quote.
void append_quoted(std::wstring& line, const std::wstring& argument) {
  // An empty argument needs quotes, or it would vanish from the line. Backslashes alone need none,
  // as they are literal unless a quote follows.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  // The loop ends only at the break, after the trailing backslashes are counted. `C:\my dir\`
  // becomes `"C:\my dir\\"`, so the closing quote is not read as escaped; a backslash followed by
  // a quote becomes three backslashes and the quote.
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

// Without a separator the whole entry comes back, which environment_block uses to detect one.
std::wstring variable_name(const std::wstring& entry) {
  // Names of the per-drive folders start with '=' ("=C:=C:\\work").
  return entry.substr(0, entry.find(L'=', 1));
}

// Returns the CSTR_ constants, not a negative, zero or positive number, so compare the result with
// those. TRUE ignores case.
int compare_names(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE);
}

}  // namespace

std::wstring to_wide(std::string_view text) {
  // The system call treats a length of 0 as an error, so empty text is answered first.
  if (text.empty()) return {};
  if (text.size() > INT_MAX) throw ValueError("text too long for the system");
  int size = static_cast<int>(text.size());
  // The first call only measures. The flag makes it fail on invalid UTF-8 where it would otherwise
  // put in replacement characters.
  int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (needed <= 0) throw ValueError("text is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), needed);
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  // A UTF-16 unit takes at most three UTF-8 bytes, so below this limit the size fits an int.
  // Trouble gives "?" instead of a ValueError, because the result often goes into an error message
  // that is already being built.
  if (text.size() > INT_MAX / 3) return "?";
  int size = static_cast<int>(text.size());
  int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return "?";
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

Error os_error(const std::string& what, DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", buffer ? length : 0);
  LocalFree(buffer);
  // System messages end with a full stop and a line break, which would split the sentence: error 5
  // should read "Access is denied (error 5)".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  std::string message = what + ": ";
  if (!text.empty()) message += to_utf8(text) + " ";
  return Error("OSError", message + "(error " + std::to_string(code) + ")");
}

// The program's own name is read up to the next quote, without escapes; a path holds no
// quote, so plain quoting is exact.
std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program.native() + L"\"";
  for (const std::string& argument : args) {
    line += L' ';
    append_quoted(line, to_wide(argument));
  }
  return line;
}

std::vector<std::wstring> environment_entries() {
  std::vector<std::wstring> entries;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    // The strings lie one after another, each ended by a null character, and an empty string ends
    // the list.
    for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1)
      entries.emplace_back(entry);
    FreeEnvironmentStringsW(strings);
  }
  return entries;
}

std::wstring environment_block(std::vector<std::wstring> entries) {
  std::vector<std::wstring> kept;
  for (std::wstring& entry : entries) {
    const std::wstring name = variable_name(entry);
    // Refuses an entry with no name, with no separator, or with a null character inside, which
    // would end it early and turn the rest into another entry.
    if (name.empty() || name.size() == entry.size() || entry.find(L'\0') != std::wstring::npos)
      throw ValueError("not an environment entry: " + to_utf8(entry));
    // Dropping the earlier entry lets the later one win: "Path=a" then "PATH=b" leaves "PATH=b".
    std::erase_if(kept, [&](const std::wstring& other) {
      return compare_names(variable_name(other), name) == CSTR_EQUAL;
    });
    kept.push_back(std::move(entry));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return compare_names(variable_name(a), variable_name(b)) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : kept) {
    block += entry;
    block += L'\0';
  }
  // With no entries this is the only null written, and the string's own terminator serves as the
  // second.
  block += L'\0';
  return block;
}

Handle null_device() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null) {
    // Saved before the message is built, since that may call the system and change the last error.
    DWORD error = GetLastError();
    throw os_error("cannot open the null device", error);
  }
  return null;
}

StartupInfo::StartupInfo(std::vector<HANDLE> handles, HANDLE input, HANDLE output, HANDLE error,
                         std::vector<unsigned char> runtime_block)
    : handles_(std::move(handles)), runtime_block_(std::move(runtime_block)) {
  // The size of the extended record, which tells the system that an attribute list follows.
  info_.StartupInfo.cb = sizeof info_;
  info_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info_.StartupInfo.hStdInput = input;
  info_.StartupInfo.hStdOutput = output;
  info_.StartupInfo.hStdError = error;
  if (!runtime_block_.empty()) {
    // The size field is a 16-bit WORD; a larger block would be cut silently by the cast.
    if (runtime_block_.size() > 0xFFFF) throw ValueError("too many handles for a child");
    info_.StartupInfo.cbReserved2 = static_cast<WORD>(runtime_block_.size());
    info_.StartupInfo.lpReserved2 = runtime_block_.data();
  }
  SIZE_T size = 0;
  // Meant to fail: with no buffer it only reports the size needed for one attribute.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  storage_.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    DWORD code = GetLastError();
    throw os_error("cannot prepare a process start", code);
  }
  info_.lpAttributeList = list;
  // The list keeps a pointer to handles_, not a copy, so that vector must not change or move while
  // this object is in use. The handles themselves must be inheritable.
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                 handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DWORD code = GetLastError();
    throw os_error("cannot prepare a process start", code);
  }
}

StartupInfo::~StartupInfo() {
  // Runs before the members are destroyed, so storage_, which holds the list, still exists.
  if (info_.lpAttributeList) DeleteProcThreadAttributeList(info_.lpAttributeList);
}

Handle create_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                      DWORD flags, std::wstring* environment, StartupInfo& startup,
                      const std::filesystem::path& workdir, Handle* thread) {
  std::wstring line = command_line(program, args);
  // The system's limit of 32767 characters includes the terminator, which size() leaves out.
  if (line.size() >= 32767) throw ValueError("command line too long for " + name_of(program));
  PROCESS_INFORMATION started{};
  // The line is passed as a writable buffer because CreateProcessW may change it. Inheritance must
  // be TRUE for the handle list to work, and without EXTENDED_STARTUPINFO_PRESENT the list would
  // not be applied and other inheritable handles would reach the child.
  if (!CreateProcessW(
          program.c_str(), line.data(), nullptr, nullptr, TRUE,
          flags | EXTENDED_STARTUPINFO_PRESENT | (environment ? CREATE_UNICODE_ENVIRONMENT : 0),
          environment ? environment->data() : nullptr, workdir.empty() ? nullptr : workdir.c_str(),
          startup.get(), &started)) {
    DWORD error = GetLastError();
    throw os_error("cannot start " + name_of(program), error);
  }
  // The caller owns both handles the system returns, so the thread's is either handed over or
  // closed here.
  if (thread) {
    *thread = Handle(started.hThread);
  } else {
    CloseHandle(started.hThread);
  }
  return Handle(started.hProcess);
}

}  // namespace brimlet::base::win
