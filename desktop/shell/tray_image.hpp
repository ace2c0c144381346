#pragma once
// The tray icon's picture: an orange disc with a white open ring and a white dot.

#include <cstdint>
#include <vector>

namespace brimlet::desktop::shell::tray_image {

inline constexpr int SIZE = 64;

// SIZE x SIZE pixels, rows top to bottom, RGBA, not premultiplied; transparent where
// nothing is drawn.
std::vector<std::uint8_t> draw();

}  // namespace brimlet::desktop::shell::tray_image
