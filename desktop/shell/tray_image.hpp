#pragma once
// The tray icon's picture: an orange disc with a white open ring and a white dot.

#include <cstdint>
#include <vector>

namespace brimlet::desktop::shell::tray_image {

inline constexpr int SIZE = 64;

// SIZE x SIZE pixels, rows top to bottom, RGBA, not premultiplied; transparent where
// nothing is drawn.
std::vector<std::uint8_t> draw();

// The same picture at `size` x `size` pixels (1 to 256), smoothed: each pixel takes the
// share of its area that every shape covers (4 x 4 samples), so that small and large
// program icons keep the tray icon's shapes without jagged edges.
std::vector<std::uint8_t> draw_at(int size);

// The sizes of the program's icon file.
inline constexpr int ICON_SIZES[] = {16, 32, 48, 256};

// The program's icon as the bytes of a Windows .ico file: draw_at of each of ICON_SIZES,
// largest first, as 32-bit images with their transparency.
std::vector<std::uint8_t> icon_file();

}  // namespace brimlet::desktop::shell::tray_image
