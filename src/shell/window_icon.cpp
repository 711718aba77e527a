#include "shell/window_icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace shell {

// Provided by the build (window_icon_data.cpp): the bytes of icons/window-icon.rgba, or none
// when the tree has no such file.
extern const uint8_t kWindowIconRgba[];
extern const size_t kWindowIconRgbaSize;

namespace {

constexpr int kSide = 32;

// A plain stand-in when the tree carries no icon: a filled disc with a soft edge.
const std::array<uint8_t, kSide * kSide * 4>& drawn_icon() {
  static const auto pixels = [] {
    std::array<uint8_t, kSide * kSide * 4> px{};
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        double dx = x + 0.5 - kSide / 2.0, dy = y + 0.5 - kSide / 2.0;
        double cover = std::clamp(kSide / 2.0 - 1.0 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
        uint8_t* p = &px[static_cast<size_t>((y * kSide + x) * 4)];
        p[0] = 0xE8, p[1] = 0xA3, p[2] = 0x3D, p[3] = static_cast<uint8_t>(cover * 255.0);
      }
    }
    return px;
  }();
  return pixels;
}

}  // namespace

Icon default_window_icon() {
  if (kWindowIconRgbaSize == static_cast<size_t>(kSide * kSide * 4))
    return {kSide, kSide, std::span<const uint8_t>(kWindowIconRgba, kWindowIconRgbaSize)};
  const auto& px = drawn_icon();
  return {kSide, kSide, std::span<const uint8_t>(px.data(), px.size())};
}

}  // namespace shell
