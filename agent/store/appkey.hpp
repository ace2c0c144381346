#pragma once
// The application key: the one AES-256 key that seals every secret column. It lives in a
// shared settings row so that the web service and every agent process use the same key.

#include <string>
#include <string_view>

namespace brimlet::store::appkey {

inline constexpr std::string_view SETTING_KEY = "secret_key";
inline constexpr std::string_view DESCRIPTION = "AES-256 app shared key (session/secret 암호화)";

// The 32-byte key, created on first use. Read from the database on every call (never
// cached); when two processes create it at once, both get the one stored first. A stored
// value that does not decode to 32 bytes is a RuntimeError (never silently replaced: every
// sealed column depends on it).
std::string get_or_create();

}  // namespace brimlet::store::appkey
