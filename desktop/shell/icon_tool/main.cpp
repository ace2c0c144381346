// Writes the program's icon (tray_image::icon_file) to the file named by its argument; the
// Windows build embeds the committed copy, desktop/app/brimlet.ico.
//   brimlet-desktop-icon desktop/app/brimlet.ico

#include <cstdio>
#include <fstream>
#include <vector>

#include "desktop/shell/tray_image.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.ico\n", argc > 0 ? argv[0] : "brimlet-desktop-icon");
    return 2;
  }
  const std::vector<std::uint8_t> bytes = brimlet::desktop::shell::tray_image::icon_file();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
