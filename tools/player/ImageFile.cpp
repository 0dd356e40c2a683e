/*
 * Builds a complete PNG or BMP file in memory from a packed B, G, R picture and then writes it out
 * in one go. The name's ending picks the format, with PNG for everything but .bmp. The PNG path
 * wraps the rows in an uncompressed zlib stream and adds checksummed chunks; the BMP path puts a
 * fixed header before padded rows. Both refuse a null picture or a side below 1 before the file is
 * opened.
 */
#include "ImageFile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <vector>

namespace movira::player {

namespace {

// PNG fields and the zlib trailer put the high byte first: 0x01020304 becomes 01 02 03 04.
void PutBig32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// BMP fields and deflate's block lengths put the low byte first: 54 in 4 bytes becomes 36 00 00 00
// in hex.
void PutLittle(std::vector<uint8_t> &out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The table is filled once, on the first call, so that the loop over the data needs one lookup per
// byte.
uint32_t Crc32(const uint8_t *data, size_t size)
{
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

void PutChunk(std::vector<uint8_t> &png, const char *type, const std::vector<uint8_t> &data)
{
    PutBig32(png, static_cast<uint32_t>(data.size()));
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    // The checksum covers the type and the data but not the length, hence the start behind the
    // length field.
    PutBig32(png, Crc32(png.data() + start, png.size() - start));
}

bool Save(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

bool ImageFile::WriteBgr24(const std::string &path, const uint8_t *bgr, int width, int height)
{
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.ends_with(".bmp")) return WriteBmp(path, bgr, width, height);
    return WritePng(path, bgr, width, height);
}

bool ImageFile::WritePng(const std::string &path, const uint8_t *bgr, int width, int height)
{
    if (!bgr || width < 1 || height < 1) return false;
    // Scanlines with filter byte 0, RGB order.
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        const uint8_t *row = bgr + static_cast<size_t>(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            raw.push_back(row[3 * x + 2]);
            raw.push_back(row[3 * x + 1]);
            raw.push_back(row[3 * x]);
        }
    }
    // A zlib stream of stored (uncompressed) deflate blocks: no compressor needed.
    std::vector<uint8_t> z = {0x78, 0x01};
    // A stored block holds at most 65535 bytes, as its length field has 16 bits. A 640x360 picture
    // gives 360 * 1921 = 691560 raw bytes: ten full blocks and a last one of 36210, which alone
    // carries the final flag.
    for (size_t pos = 0; pos < raw.size() || raw.empty();) {
        size_t n = std::min<size_t>(65535, raw.size() - pos);
        bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        PutLittle(z, static_cast<uint32_t>(n), 2);
        PutLittle(z, static_cast<uint32_t>(~n & 0xffff), 2);
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
        if (last) break;
    }
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    // The Adler-32 sum is taken over the raw rows, not over the blocks that carry them; readers
    // check it after unpacking.
    PutBig32(z, (b << 16) | a);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    PutBig32(header, static_cast<uint32_t>(width));
    PutBig32(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, truecolour, deflate, no filter choice, no interlace
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", z);
    PutChunk(png, "IEND", {});
    return Save(path, png);
}

bool ImageFile::WriteBmp(const std::string &path, const uint8_t *bgr, int width, int height)
{
    if (!bgr || width < 1 || height < 1) return false;
    // Rows are padded to a multiple of 4 bytes: width 5 gives 15 bytes of pixels and a stride of
    // 16, width 4 needs no padding.
    uint32_t stride = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
    uint32_t pixels = stride * static_cast<uint32_t>(height);
    std::vector<uint8_t> bmp = {'B', 'M'};
    PutLittle(bmp, 54 + pixels, 4);
    PutLittle(bmp, 0, 4);
    PutLittle(bmp, 54, 4);
    PutLittle(bmp, 40, 4); // BITMAPINFOHEADER
    PutLittle(bmp, static_cast<uint32_t>(width), 4);
    PutLittle(bmp, static_cast<uint32_t>(height), 4); // positive: rows bottom up
    PutLittle(bmp, 1, 2);
    PutLittle(bmp, 24, 2);
    PutLittle(bmp, 0, 4);
    PutLittle(bmp, pixels, 4);
    PutLittle(bmp, 2835, 4);
    PutLittle(bmp, 2835, 4);
    PutLittle(bmp, 0, 4);
    PutLittle(bmp, 0, 4);
    for (int y = height - 1; y >= 0; --y) {
        const uint8_t *row = bgr + static_cast<size_t>(y) * width * 3;
        bmp.insert(bmp.end(), row, row + width * 3);
        bmp.insert(bmp.end(), stride - width * 3, 0);
    }
    return Save(path, bmp);
}

} // namespace movira::player
