/*
 * Checks the drawn icon in two ways: a table of hand-worked pixels on both sides of the shapes'
 * edges, then a sweep over the whole image for colours outside the palette. Both read pixels
 * through at() and compare all four channels. The colours are written out again here, so a change
 * of palette has to be made in the drawing code and in this test.
 */
#include "desktop/shell/tray_image.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace brimlet::desktop::shell::tray_image {
namespace {

using Colour = std::array<std::uint8_t, 4>;
constexpr Colour CLEAR{0, 0, 0, 0};
constexpr Colour ORANGE{245, 162, 0, 255};
constexpr Colour WHITE{255, 255, 255, 255};

// Rows follow one another with 4 bytes a pixel: (3, 32) starts at (32 * 64 + 3) * 4 = 8204. There
// is no bounds check, so x and y must lie in 0 .. SIZE - 1.
Colour at(const std::vector<std::uint8_t>& image, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * SIZE + x) * 4;
  return {image[i], image[i + 1], image[i + 2], image[i + 3]};
}

// Pixel centres sit at +0.5. Disc: centre (32.5, 32.5), radius 29.5. Ring: centre
// (33.5, 34.5), outer radii 17.5 x 18.5, inner 10.5 x 11.5. Dot: centre (49.5, 45.5),
// radius 5.5.
struct Point {
  int x, y;
  Colour colour;
  const char* why;
};

// Neighbouring entries mostly straddle an edge, so a shift of one pixel fails. For the arc, (27,
// 21) is 6 left of and 13 above the ring's centre; atan2 gives about -115 degrees, which becomes
// 245 only after 360 is added.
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
  // Stops the test on a wrong size, since at() would read past the end of a shorter image.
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
      // Covers the edge pixels that the table does not list.
      EXPECT_TRUE(c == ORANGE || c == WHITE || c == CLEAR) << x << ", " << y;
    }
  }
}

}  // namespace
}  // namespace brimlet::desktop::shell::tray_image
