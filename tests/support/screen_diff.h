// Screenshots as binary PPM (what `grim -t ppm` and ImageMagick's `ppm:` write)
// and the box where two of them differ: where a panel drew something new.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kesh::test {

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3
};

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

// A P6 file of 8-bit samples; none when the file is not one.
inline std::optional<Image> readPpm(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Image image;
  in >> magic;
  // Comments may sit between the header's numbers.
  auto number = [&in](int& n) {
    while (in >> std::ws && in.peek() == '#') in.ignore(1 << 20, '\n');
    return static_cast<bool>(in >> n);
  };
  if (magic != "P6" || !number(image.width) || !number(image.height) || !number(maxval) ||
      maxval != 255 || image.width <= 0 || image.height <= 0)
    return std::nullopt;
  in.get();
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  if (!in.read(reinterpret_cast<char*>(image.rgb.data()),
               static_cast<std::streamsize>(image.rgb.size())))
    return std::nullopt;
  return image;
}

// The smallest box, within `within`, holding every pixel whose channels differ
// by more than `tolerance`; none when nothing differs or the sizes do.
inline std::optional<Box> changedBox(const Image& before, const Image& after, const Box& within,
                                     int tolerance = 8) {
  if (before.width != after.width || before.height != after.height) return std::nullopt;
  int left = within.x + within.width, top = within.y + within.height, right = -1, bottom = -1;
  const int x1 = std::min(within.x + within.width, before.width);
  const int y1 = std::min(within.y + within.height, before.height);
  for (int y = std::max(within.y, 0); y < y1; ++y)
    for (int x = std::max(within.x, 0); x < x1; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * before.width + x) * 3;
      for (int c = 0; c < 3; ++c)
        if (std::abs(before.rgb[at + c] - after.rgb[at + c]) > tolerance) {
          left = std::min(left, x), right = std::max(right, x);
          top = std::min(top, y), bottom = std::max(bottom, y);
          break;
        }
    }
  if (right < 0) return std::nullopt;
  return Box{left, top, right - left + 1, bottom - top + 1};
}

}  // namespace kesh::test
