/*
 * Checks the drawn icon from three sides: hard-edged pixels against points worked out by hand,
 * smoothed pictures against the hard-edged one, and the icon file's bytes against the smoothed
 * pictures. Each step leans on the one before, so a wrong shape shows first in the point table.
 * The last test compares icon_file() with the icon in the source tree and with what the icon tool
 * writes, so a change to the drawing also calls for a newly written icon.
 */
#include "desktop/shell/tray_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>

#include "testkit/temp_dir.hpp"

namespace brimlet::desktop::shell::tray_image {
namespace {

using Colour = std::array<std::uint8_t, 4>;
// Uncovered pixels keep the zeros their buffer was filled with, so their colour bytes are zero as
// well as their alpha.
constexpr Colour CLEAR{0, 0, 0, 0};
// Repeats the drawing code's own constant, which is local to its source file; a change of colour
// has to be made in both places.
constexpr Colour ORANGE{245, 162, 0, 255};
constexpr Colour WHITE{255, 255, 255, 255};

// Rows are SIZE pixels long, so pixel (3, 32) starts at byte (32 * 64 + 3) * 4 = 8204. The reads
// are unchecked: the caller makes sure that the image is full size.
Colour at(const std::vector<std::uint8_t>& image, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * SIZE + x) * 4;
  return {image[i], image[i + 1], image[i + 2], image[i + 3]};
}

// Pixel centres sit at +0.5. Disc: centre (32.5, 32.5), radius 29.5. Ring: centre
// (33.5, 34.5), outer radii 17.5 x 18.5, inner 10.5 x 11.5. Dot: centre (49.5, 45.5),
// radius 5.5.
struct Point {
  // Pixel indices, not centres: {33, 52} is judged at (33.5, 52.5), which is 18 below the ring's
  // centre.
  int x, y;
  Colour colour;
  const char* why;
};

// Most edges are pinned by neighbouring pixels on either side, so a shift of one pixel fails. For
// the arc's start, {46, 37} lies 13 right of and 3 below the ring's centre, about 13 degrees,
// while {46, 40} lies 13 and 6 away, about 25. Moving a shape means working these points out
// again.
const Point POINTS[] = {
    {0, 0, CLEAR, "image corner"},
    {63, 63, CLEAR, "opposite corner"},
    {3, 3, CLEAR, "disc box corner: 29 * sqrt 2 from the centre, outside the disc"},
    {3, 32, ORANGE, "disc's leftmost column: 29 from the centre"},
    {2, 32, CLEAR, "just left of the disc: 30 from the centre"},
    {61, 32, ORANGE, "disc's rightmost column"},
    {62, 32, CLEAR, "just right of the disc"},
    {32, 2, CLEAR, "just above the disc"},
    {32, 32, ORANGE, "disc centre, inside the ring's hollow"},
    {33, 52, WHITE, "ring at 90 degrees, outer edge: 18 below the centre, within 18.5"},
    {33, 53, ORANGE, "below the ring's outer edge: 19 > 18.5"},
    {33, 46, WHITE, "ring at 90 degrees, inner edge: 12 > 11.5"},
    {33, 45, ORANGE, "inside the ring's hollow: 11 < 11.5"},
    {16, 34, WHITE, "ring at 180 degrees, outer edge: 17 < 17.5"},
    {15, 34, ORANGE, "left of the ring: 18 > 17.5"},
    {22, 34, WHITE, "ring at 180 degrees, inner edge: 11 > 10.5, 7 pixels from 16"},
    {23, 34, ORANGE, "inside the ring's hollow: 10 < 10.5"},
    {48, 34, ORANGE, "0 degrees, in the stroke's band but before the arc starts"},
    {33, 18, ORANGE, "270 degrees, in the band but past the arc's end"},
    {46, 37, ORANGE, "13 degrees, short of the 20 degree start"},
    {46, 40, WHITE, "25 degrees, just after the start"},
    {27, 21, WHITE, "245 degrees, just before the 250 degree end"},
    {29, 20, ORANGE, "254 degrees, just past the end"},
    {49, 45, WHITE, "dot centre, outside the ring's outer edge"},
    {54, 45, WHITE, "dot's rightmost column: 5 < 5.5"},
    {55, 45, ORANGE, "right of the dot: 6 > 5.5, still on the disc"},
    {54, 50, ORANGE, "dot box corner: outside the dot and the ring, on the disc"},
};

TEST(TrayImage, PixelsWhereTheShapesPutThem) {
  const std::vector<std::uint8_t> image = draw();
  // Stops the test on a short buffer, which at() would read past.
  ASSERT_EQ(image.size(), static_cast<std::size_t>(SIZE * SIZE * 4));
  for (const Point& p : POINTS) {
    EXPECT_EQ(at(image, p.x, p.y), p.colour) << "(" << p.x << ", " << p.y << "): " << p.why;
  }
}

// No antialiasing: no blended colour anywhere, edges included.
TEST(TrayImage, NoBlendedPixels) {
  const std::vector<std::uint8_t> image = draw();
  for (int y = 0; y < SIZE; ++y) {
    for (int x = 0; x < SIZE; ++x) {
      const Colour c = at(image, x, y);
      // Whole colours are compared, so an alpha other than 0 or 255 fails too.
      EXPECT_TRUE(c == ORANGE || c == WHITE || c == CLEAR) << x << ", " << y;
    }
  }
}

Colour at_size(const std::vector<std::uint8_t>& image, int size, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * size + x) * 4;
  return {image[i], image[i + 1], image[i + 2], image[i + 3]};
}

// The colour draw() gives every pixel of the 64 x 64 picture that a pixel of a `size`
// picture overlaps, one pixel of margin around it included; nullopt when they differ.
std::optional<Colour> uniform_under(const std::vector<std::uint8_t>& full, int size, int x, int y) {
  // Pixels of the 64 picture per pixel of the sized one: 4 at size 16, 0.25 at size 256.
  const double scale = static_cast<double>(SIZE) / size;
  // At size 16, x = 5 covers full pixels 20 to 23, and the range becomes 19 to 24. The margin is
  // needed because draw() tests pixel centres alone, while draw_at samples other points of a
  // pixel, which may lie across an outline.
  const int left = static_cast<int>(std::floor(x * scale)) - 1;
  const int top = static_cast<int>(std::floor(y * scale)) - 1;
  const int right = static_cast<int>(std::ceil((x + 1) * scale));
  const int bottom = static_cast<int>(std::ceil((y + 1) * scale));
  std::optional<Colour> colour;
  for (int fy = top; fy <= bottom; ++fy) {
    for (int fx = left; fx <= right; ++fx) {
      // At the picture's border the margin reaches -1 or 64, where at() must not read; nothing is
      // drawn there, so it counts as clear.
      const Colour here = (fx < 0 || fy < 0 || fx >= SIZE || fy >= SIZE) ? CLEAR : at(full, fx, fy);
      if (colour && *colour != here) return std::nullopt;
      colour = here;
    }
  }
  return colour;
}

// At every size: where the picture is all one colour, the pixel is exactly that colour;
// along the edges the pixels blend; and the covered share of the picture is the disc's
// area (everything lies on the disc), at 256 px as at 16.
TEST(TrayImage, AnySizeKeepsTheShapesAndSmoothsTheirEdges) {
  const std::vector<std::uint8_t> full = draw();
  // The disc's radius is 29.5, so the share is about 2734 / 4096 = 0.667.
  const double disc_share = std::numbers::pi * 29.5 * 29.5 / (SIZE * SIZE);
  for (int size : {16, 32, 48, 64, 100, 256}) {
    const std::vector<std::uint8_t> image = draw_at(size);
    ASSERT_EQ(image.size(), static_cast<std::size_t>(size) * size * 4) << size;
    int uniform = 0, blended = 0;
    double alpha = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const Colour c = at_size(image, size, x, y);
        alpha += c[3];
        // Counts the disc's outer rim alone: where white meets orange the colours mix but alpha
        // stays 255.
        if (c[3] != 0 && c[3] != 255) ++blended;
        if (auto expected = uniform_under(full, size, x, y)) {
          ++uniform;
          EXPECT_EQ(c, *expected) << size << " px at (" << x << ", " << y << ")";
        }
      }
    }
    // Keeps the colour comparison above from passing just because uniform_under found hardly any
    // pixel to compare.
    EXPECT_GT(uniform, size * size / 3) << size;
    EXPECT_GT(blended, size) << size << " px: edges not smoothed";
    // Alpha is proportional to the samples covered, so its mean is the covered area. The tolerance
    // of 0.01 amounts to about 2.6 pixels at size 16.
    EXPECT_NEAR(alpha / (255.0 * size * size), disc_share, 0.01) << size;
  }
  // Sizes are held to 1 .. 256.
  EXPECT_EQ(draw_at(0).size(), 4u);
  EXPECT_EQ(draw_at(1000).size(), 256u * 256 * 4);
}

// Reads count bytes, at most 4, least significant first: 00 01 00 00 gives 256. Reading beyond the
// end throws through at().
std::uint32_t le(const std::vector<std::uint8_t>& bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i)
    value = (value << 8) | bytes.at(at + i);
  return value;
}

// The .ico layout Windows reads: a header, one directory entry per size (largest first,
// 256 written as 0), then each image as a 32-bit bitmap, rows bottom to top in BGRA, with
// an empty AND mask; every image holds draw_at's pixels of its size.
TEST(TrayImage, IconFileHoldsEverySizeAsWindowsReadsIt) {
  const std::vector<std::uint8_t> file = icon_file();
  ASSERT_GE(file.size(), 6u);
  EXPECT_EQ(le(file, 0, 2), 0u);
  EXPECT_EQ(le(file, 2, 2), 1u);
  ASSERT_EQ(le(file, 4, 2), 4u);
  const int sizes[] = {256, 48, 32, 16};
  // Where the next image must start, at first 70, right after the header and four entries. It
  // moves on by each image's length, so gaps and overlaps both fail.
  std::size_t next = 6 + 16 * 4;
  for (int i = 0; i < 4; ++i) {
    const int size = sizes[i];
    const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
    SCOPED_TRACE(size);
    EXPECT_EQ(file.at(entry), size == 256 ? 0 : size);
    EXPECT_EQ(file.at(entry + 1), size == 256 ? 0 : size);
    EXPECT_EQ(le(file, entry + 4, 2), 1u);
    EXPECT_EQ(le(file, entry + 6, 2), 32u);
    const std::size_t bytes = le(file, entry + 8, 4);
    const std::size_t offset = le(file, entry + 12, 4);
    EXPECT_EQ(offset, next);
    // Mask rows are padded to 32 bits: 4 bytes each at size 16, 8 at size 48, so 64 and 384 bytes
    // in all.
    const std::size_t mask = ((static_cast<std::size_t>(size) + 31) / 32) * 4 * size;
    ASSERT_EQ(bytes, 40 + static_cast<std::size_t>(size) * size * 4 + mask);
    // Has to come before the pixel loop, whose file[...] reads are unchecked.
    ASSERT_LE(offset + bytes, file.size());
    next = offset + bytes;
    EXPECT_EQ(le(file, offset, 4), 40u);
    EXPECT_EQ(le(file, offset + 4, 4), static_cast<std::uint32_t>(size));
    EXPECT_EQ(le(file, offset + 8, 4), static_cast<std::uint32_t>(size * 2));
    EXPECT_EQ(le(file, offset + 14, 2), 32u);
    EXPECT_EQ(le(file, offset + 16, 4), 0u);  // no compression
    const std::vector<std::uint8_t> rgba = draw_at(size);
    int differing = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // Undoes the bottom-to-top order: at size 16 the picture's top row is stored as row 15,
        // 960 bytes into the pixels.
        const std::size_t stored =
            offset + 40 + (static_cast<std::size_t>(size - 1 - y) * size + x) * 4;
        const Colour want = at_size(rgba, size, x, y);
        const Colour got{file[stored + 2], file[stored + 1], file[stored], file[stored + 3]};
        // Mismatches are counted and reported once, as the 256 image alone has 65536 pixels.
        differing += got != want;
      }
    }
    EXPECT_EQ(differing, 0);
    // The mask closes the image, and next already stands at the image's end.
    const auto mask_begin = file.begin() + static_cast<std::ptrdiff_t>(next - mask);
    EXPECT_TRUE(std::all_of(mask_begin, file.begin() + static_cast<std::ptrdiff_t>(next),
                            [](std::uint8_t b) { return b == 0; }));
  }
  // No bytes may follow the last image.
  EXPECT_EQ(next, file.size());
}

// Binary mode keeps line-end translation from altering bytes on Windows. A file that cannot be
// opened gives an empty vector, so the comparison fails rather than throws.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The Windows build embeds the committed icon; it must be what the picture gives today,
// and the tool must write exactly that.
TEST(TrayImage, TheCommittedProgramIconIsTheCurrentPicture) {
  const std::vector<std::uint8_t> expected = icon_file();
  const std::filesystem::path committed =
      std::filesystem::path(BRIMLET_SOURCE_DIR) / "desktop" / "app" / "brimlet.ico";
  EXPECT_TRUE(read_bytes(committed) == expected)
      << committed << " is not what tray_image::icon_file() gives; write it anew with\n"
      << "  cmake --build build --target brimlet-desktop-icon && "
         "build/desktop/shell/icon_tool/brimlet-desktop-icon desktop/app/brimlet.ico";

  const testkit::TempDir dir;
  const std::filesystem::path written = dir.path() / "written.ico";
  // The quotes keep a path with spaces as one argument in a POSIX shell.
  std::string command = "'";
  command.append(BRIMLET_DESKTOP_ICON_TOOL).append("' '").append(written.string()).append("'");
  // A failed run ends the test here, before its output is read.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_TRUE(read_bytes(written) == expected);
}

}  // namespace
}  // namespace brimlet::desktop::shell::tray_image
