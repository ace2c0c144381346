#pragma once
// The application's version: the one place it is written. The window's user agent, the
// update comparison and the executable's version resource all take it from here; the
// build reads the literal below (desktop/engine/CMakeLists.txt), so keep it on one line.

#include <string>
#include <string_view>

namespace brimlet::desktop::engine::version {

inline constexpr std::string_view VERSION = "1.2.3";

// "BrimletDesktop/{VERSION}", the product token of the application's HTTP requests.
std::string product_token();

}  // namespace brimlet::desktop::engine::version
