/*
 * Helpers that let photo tests check JPEG output without the decoder. inspectJpeg walks the
 * segments after the start marker, reading the frame size, the frame type and the 8-bit
 * quantization table 0, and it stops at the start of the scan. ijgLumaTable builds the standard
 * IJG luminance table for a quality, in the zigzag order a DQT segment stores, so it can be set
 * beside lumaTable. withDeclaredSize patches the height and width in the first baseline or
 * progressive frame header.
 */
#pragma once

#include <QByteArray>

#include <array>
#include <optional>

namespace shopshell::test {

// What the markers of a JPEG file say (read by hand, independent of the decoder).
struct JpegMarkers
{
    // The SOF marker minus 0xC0; for example, marker 0xC2 gives 2.
    int sofType = -1; // 0 baseline, 1 extended, 2 progressive, ...
    int width = 0;
    int height = 0;
    int components = 0;
    // Holds the last 8-bit table with id 0 that was seen; it is empty if there was none.
    std::optional<std::array<int, 64>> lumaTable; // table 0, zigzag order, 8-bit
};

inline JpegMarkers inspectJpeg(const QByteArray& data)
{
    JpegMarkers m;
    // Reads past the end return 0, so truncated data yields zeros rather than going out of bounds.
    auto byte = [&](qsizetype i) {
        return i < data.size() ? static_cast<unsigned char>(data[i]) : 0;
    };
    // Starts after the two-byte start-of-image marker. The walk stops at the first position that
    // does not hold 0xFF.
    qsizetype i = 2;
    while (i + 4 <= data.size() && byte(i) == 0xFF) {
        const int marker = byte(i + 1);
        // The segment length counts its own two bytes, which is why the next marker lies at i + 2
        // + length.
        const int length = byte(i + 2) << 8 | byte(i + 3);
        const qsizetype body = i + 4;
        // 0xC4, 0xC8 and 0xCC share the SOF range but are not frame headers.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            m.sofType = marker - 0xC0;
            // The frame body is one precision byte, then a 2-byte height, a 2-byte width and the
            // component count.
            m.height = byte(body + 1) << 8 | byte(body + 2);
            m.width = byte(body + 3) << 8 | byte(body + 4);
            m.components = byte(body + 5);
        } else if (marker == 0xDB) {
            qsizetype p = body;
            // One DQT segment may hold several tables, one after another.
            while (p < i + 2 + length) {
                const int pq = byte(p) >> 4;
                const int tq = byte(p) & 0x0F;
                if (tq == 0 && pq == 0) {
                    std::array<int, 64> table{};
                    for (int k = 0; k < 64; ++k) {
                        table[k] = byte(p + 1 + k);
                    }
                    m.lumaTable = table;
                }
                // Each table has one id byte, then 64 entries of 1 byte, or 128 bytes when
                // precision is 16-bit.
                p += 1 + (pq ? 128 : 64);
            }
        } else if (marker == 0xDA) {
            // Entropy-coded data follows the scan header, so no more markers are read.
            break;
        }
        i += 2 + length;
    }
    return m;
}

// The IJG standard luminance table scaled to `quality`, in zigzag order (as stored).
inline std::array<int, 64> ijgLumaTable(int quality)
{
    static constexpr int kStd[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                     58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                     22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                     77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                     103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
    static constexpr int kZigzag[64] = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    // Quality 50 gives scale 100 (the table unchanged), quality 75 gives 50, and quality 25 gives
    // 200.
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    std::array<int, 64> out{};
    for (int k = 0; k < 64; ++k) {
        // Rounded to the nearest; for example, at quality 75 the first entry is (16 * 50 + 50) /
        // 100 = 8. Entries are held between 1 and 255.
        int v = (kStd[kZigzag[k]] * scale + 50) / 100;
        out[k] = v < 1 ? 1 : (v > 255 ? 255 : v);
    }
    return out;
}

// Rewrites the size in the frame header (the picture data stays as it is).
inline QByteArray withDeclaredSize(QByteArray data, int width, int height)
{
    // The bound keeps i + 8 inside the data. After FF Cx come 2 length bytes and 1 precision byte,
    // so height sits at i+5..6 and width at i+7..8.
    for (qsizetype i = 2; i + 9 < data.size(); ++i) {
        const auto marker = static_cast<unsigned char>(data[i + 1]);
        if (static_cast<unsigned char>(data[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
            data[i + 5] = static_cast<char>(height >> 8);
            data[i + 6] = static_cast<char>(height & 0xFF);
            data[i + 7] = static_cast<char>(width >> 8);
            data[i + 8] = static_cast<char>(width & 0xFF);
            break;
        }
    }
    return data;
}

} // namespace shopshell::test
