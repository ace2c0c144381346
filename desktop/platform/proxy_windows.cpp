// The proxy the current user's Internet Options name for an address, read through WinHTTP:
// the settings the system's browsers and the web view go by.

#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "base/win32.hpp"
#include "desktop/platform/platform.hpp"

namespace brimlet::desktop::platform {

namespace {

// Automatic detection may take seconds: answers are kept a while per scheme and host.
constexpr auto REMEMBERED_FOR = std::chrono::minutes(5);
constexpr std::size_t REMEMBERED_AT_MOST = 64;

std::wstring _lower(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return out;
}

// The entries of a WinHTTP list, separated by ";" or blanks.
std::vector<std::wstring> _entries(std::wstring_view list) {
  std::vector<std::wstring> entries;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find_first_of(L"; \t", start), list.size());
    if (end > start) entries.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// The proxy of a list for `scheme`: its "scheme=host:port" entry, else the first entry
// without a scheme (for every scheme); empty when neither is there.
std::wstring _pick(std::wstring_view list, std::wstring_view scheme) {
  std::wstring any;
  for (const auto& entry : _entries(list)) {
    const std::size_t equals = entry.find(L'=');
    if (equals == std::wstring::npos) {
      if (any.empty()) any = entry;
    } else if (_lower(entry.substr(0, equals)) == scheme) {
      return entry.substr(equals + 1);
    }
  }
  return any;
}

// `text` against a pattern whose "*" stands for any run of characters.
bool _matches(std::wstring_view pattern, std::wstring_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == L'*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip)
      if (_matches(pattern.substr(1), text.substr(skip))) return true;
    return false;
  }
  return !text.empty() && pattern.front() == text.front() &&
         _matches(pattern.substr(1), text.substr(1));
}

// Whether the bypass list sends `host` (lower case) direct: "<local>" for names without a
// dot, and patterns such as "*.corp.example" or "10.*".
bool _bypassed(std::wstring_view list, const std::wstring& host) {
  for (const auto& entry : _entries(list)) {
    const std::wstring pattern = _lower(entry);
    if (pattern == L"<local>" ? host.find(L'.') == std::wstring::npos : _matches(pattern, host))
      return true;
  }
  return false;
}

bool _is_loopback(const std::wstring& host) {
  return host == L"localhost" || host.starts_with(L"127.") || host == L"::1" || host == L"[::1]";
}

// Strings WinHTTP hands out, freed with GlobalFree.
struct GlobalText {
  LPWSTR text = nullptr;
  ~GlobalText() {
    if (text) GlobalFree(text);
  }
};

// The proxy a configuration script or automatic detection names; nullopt when neither
// gives an answer (none found, a script that fails), so that a fixed proxy still counts.
std::optional<std::wstring> _automatic(const std::wstring& url, const std::wstring& scheme,
                                       const std::wstring& host, bool detect, LPWSTR script) {
  static const HINTERNET session = WinHttpOpen(L"Brimlet", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (script) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const bool found = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info) != FALSE;
  GlobalText proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
  if (!found) return std::nullopt;
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy.text) return L"";
  if (bypass.text && _bypassed(bypass.text, host)) return L"";
  return _pick(proxy.text, scheme);
}

std::string _find(const std::wstring& url, const std::wstring& scheme, const std::wstring& host) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return {};
  GlobalText script{settings.lpszAutoConfigUrl}, proxy{settings.lpszProxy},
      bypass{settings.lpszProxyBypass};
  if (settings.fAutoDetect || script.text) {
    if (auto named = _automatic(url, scheme, host, settings.fAutoDetect, script.text))
      return base::win::to_utf8(*named);
  }
  if (!proxy.text || (bypass.text && _bypassed(bypass.text, host))) return {};
  return base::win::to_utf8(_pick(proxy.text, scheme));
}

base::Mutex remembered_mutex;
std::map<std::wstring, std::pair<std::string, std::chrono::steady_clock::time_point>> remembered
    BRIMLET_GUARDED_BY(remembered_mutex);

}  // namespace

std::string system_proxy(std::string_view url) {
  const std::wstring wide = base::win::to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return {};
  const std::wstring scheme = _lower(std::wstring_view(parts.lpszScheme, parts.dwSchemeLength));
  const std::wstring host = _lower(std::wstring_view(parts.lpszHostName, parts.dwHostNameLength));
  if ((scheme != L"http" && scheme != L"https") || host.empty() || _is_loopback(host)) return {};

  const std::wstring key = scheme + L"://" + host;
  const auto now = std::chrono::steady_clock::now();
  {
    const base::MutexLock lock(remembered_mutex);
    const auto it = remembered.find(key);
    if (it != remembered.end() && now - it->second.second < REMEMBERED_FOR) return it->second.first;
  }
  std::string proxy = _find(wide, scheme, host);
  {
    const base::MutexLock lock(remembered_mutex);
    if (remembered.size() >= REMEMBERED_AT_MOST) remembered.clear();
    remembered[key] = {proxy, now};
  }
  return proxy;
}

void _forget_system_proxies() {
  const base::MutexLock lock(remembered_mutex);
  remembered.clear();
}

}  // namespace brimlet::desktop::platform
