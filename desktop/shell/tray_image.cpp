#include "desktop/shell/tray_image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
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

// What covers a point of the 64 x 64 picture: the topmost shape's colour, or null.
const Colour* colour_at(double x, double y) {
  if (in_ellipse(DOT, x, y)) return &WHITE;
  if (in_ring(x, y)) return &WHITE;
  if (in_ellipse(DISC, x, y)) return &ORANGE;
  return nullptr;
}

void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// One icon image: a BITMAPINFOHEADER (height doubled, as icons count the mask), the
// BGRA rows bottom to top, then the 1-bit mask (all clear: the alpha channel rules).
std::vector<std::uint8_t> icon_image(int size) {
  const std::vector<std::uint8_t> rgba = draw_at(size);
  std::vector<std::uint8_t> out;
  put_le(out, 40, 4);
  put_le(out, static_cast<std::uint32_t>(size), 4);
  put_le(out, static_cast<std::uint32_t>(size * 2), 4);
  put_le(out, 1, 2);   // planes
  put_le(out, 32, 2);  // bits per pixel
  for (int i = 0; i < 6; ++i)
    put_le(out, 0, 4);  // no compression, sizes and colours left to the reader
  for (int row = size - 1; row >= 0; --row) {
    for (int column = 0; column < size; ++column) {
      const std::size_t at = (static_cast<std::size_t>(row) * size + column) * 4;
      out.insert(out.end(), {rgba[at + 2], rgba[at + 1], rgba[at], rgba[at + 3]});
    }
  }
  const std::size_t mask_row = ((static_cast<std::size_t>(size) + 31) / 32) * 4;
  out.insert(out.end(), mask_row * size, 0);
  return out;
}

}  // namespace

std::vector<std::uint8_t> draw_at(int size) {
  size = std::clamp(size, 1, 256);
  constexpr int SAMPLES = 4;
  const double scale = static_cast<double>(SIZE) / size;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, 0);
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      // Sums of the covered samples' colours, to be divided by how many were covered.
      double sums[3] = {0, 0, 0};
      int covered = 0;
      for (int sy = 0; sy < SAMPLES; ++sy) {
        for (int sx = 0; sx < SAMPLES; ++sx) {
          const double x = (column + (sx + 0.5) / SAMPLES) * scale;
          const double y = (row + (sy + 0.5) / SAMPLES) * scale;
          const Colour* colour = colour_at(x, y);
          if (!colour) continue;
          ++covered;
          for (int channel = 0; channel < 3; ++channel)
            sums[channel] += (*colour)[channel];
        }
      }
      if (covered == 0) continue;
      const std::size_t at = (static_cast<std::size_t>(row) * size + column) * 4;
      for (int channel = 0; channel < 3; ++channel) {
        rgba[at + channel] = static_cast<std::uint8_t>(std::lround(sums[channel] / covered));
      }
      rgba[at + 3] = static_cast<std::uint8_t>(std::lround(255.0 * covered / (SAMPLES * SAMPLES)));
    }
  }
  return rgba;
}

std::vector<std::uint8_t> icon_file() {
  std::vector<std::vector<std::uint8_t>> images;
  std::vector<int> sizes(std::rbegin(ICON_SIZES), std::rend(ICON_SIZES));
  for (int size : sizes)
    images.push_back(icon_image(size));
  std::vector<std::uint8_t> out;
  put_le(out, 0, 2);  // reserved
  put_le(out, 1, 2);  // an icon, not a cursor
  put_le(out, static_cast<std::uint32_t>(images.size()), 2);
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int size = sizes[i];
    out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));  // 0 means 256
    out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
    out.push_back(0);   // no palette
    out.push_back(0);   // reserved
    put_le(out, 1, 2);  // planes
    put_le(out, 32, 2);
    put_le(out, static_cast<std::uint32_t>(images[i].size()), 4);
    put_le(out, offset, 4);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images)
    out.insert(out.end(), image.begin(), image.end());
  return out;
}

std::vector<std::uint8_t> draw() {
  std::vector<std::uint8_t> rgba(SIZE * SIZE * 4, 0);
  for (int row = 0; row < SIZE; ++row) {
    for (int column = 0; column < SIZE; ++column) {
      const Colour* colour = colour_at(column + 0.5, row + 0.5);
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
