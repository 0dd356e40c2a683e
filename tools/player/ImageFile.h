#pragma once
// Writes a 24-bit B, G, R picture (rows top to bottom, no padding) as a PNG
// or a BMP file, chosen by the file name's extension.
#include <cstdint>
#include <string>

namespace movira::player {

class ImageFile {
public:
    static bool WriteBgr24(const std::string &path, const uint8_t *bgr, int width, int height);
    static bool WritePng(const std::string &path, const uint8_t *bgr, int width, int height);
    static bool WriteBmp(const std::string &path, const uint8_t *bgr, int width, int height);
};

} // namespace movira::player
