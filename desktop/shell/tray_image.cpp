#include "desktop/shell/tray_image.hpp"

#include <array>
#include <cmath>
#include <numbers>

namespace brimlet::desktop::shell::tray_image {

namespace {

using Colour = std::array<std::uint8_t, 4>;

constexpr Colour ORANGE{245, 162, 0, 255};
constexpr Colour WHITE{255, 255, 255, 255};
constexpr double STROKE = 7.0;

// A box of pixels, both ends included: the shape's outline runs along the outer edges of
// the end pixels, so it spans left .. right + 1 in continuous coordinates.
struct Box {
  int left, top, right, bottom;
  double cx() const { return (left + right + 1) / 2.0; }
  double cy() const { return (top + bottom + 1) / 2.0; }
  double rx() const { return (right + 1 - left) / 2.0; }
  double ry() const { return (bottom + 1 - top) / 2.0; }
};

constexpr Box DISC{3, 3, 61, 61};
constexpr Box RING{16, 16, 50, 52};
constexpr Box DOT{44, 40, 54, 50};
// Degrees clockwise from 3 o'clock (y grows downwards).
constexpr double RING_FROM = 20.0;
constexpr double RING_TO = 250.0;

// Where the ellipse's equation puts a point: below 1 inside, 1 on the outline.
double level(double x, double y, double cx, double cy, double rx, double ry) {
  const double dx = (x - cx) / rx;
  const double dy = (y - cy) / ry;
  return dx * dx + dy * dy;
}

// No antialiasing: a pixel takes a shape's colour when its centre lies inside the shape.
bool in_ellipse(const Box& box, double x, double y) {
  return level(x, y, box.cx(), box.cy(), box.rx(), box.ry()) <= 1.0;
}

bool in_ring(double x, double y) {
  const Box& b = RING;
  if (!in_ellipse(b, x, y)) return false;
  if (level(x, y, b.cx(), b.cy(), b.rx() - STROKE, b.ry() - STROKE) < 1.0) return false;
  double angle = std::atan2(y - b.cy(), x - b.cx()) * 180.0 / std::numbers::pi;
  if (angle < 0) angle += 360.0;
  return angle >= RING_FROM && angle <= RING_TO;
}

}  // namespace

std::vector<std::uint8_t> draw() {
  std::vector<std::uint8_t> rgba(SIZE * SIZE * 4, 0);
  for (int row = 0; row < SIZE; ++row) {
    for (int column = 0; column < SIZE; ++column) {
      const double x = column + 0.5;
      const double y = row + 0.5;
      const Colour* colour = nullptr;
      if (in_ellipse(DISC, x, y)) colour = &ORANGE;
      if (in_ring(x, y)) colour = &WHITE;
      if (in_ellipse(DOT, x, y)) colour = &WHITE;
      if (!colour) continue;
      const std::size_t at = (static_cast<std::size_t>(row) * SIZE + column) * 4;
      for (std::size_t channel = 0; channel < 4; ++channel) {
        rgba[at + channel] = (*colour)[channel];
      }
    }
  }
  return rgba;
}

}  // namespace brimlet::desktop::shell::tray_image
