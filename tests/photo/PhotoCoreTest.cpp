// The JPEG codec, the framing arithmetic and the test pattern (core library, no widgets).

#include "JpegMarkers.h"

#include "photo/JpegCodec.h"
#include "photo/PhotoGeometry.h"
#include "photo/TestPattern.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>

#include <chrono>
#include <cmath>
#include <random>
#include <sys/resource.h>

using namespace shopshell;
using namespace shopshell::test;

namespace {

// Checks the photo core without any widgets. It tests the cover-size and drag-offset arithmetic
// against worked cases, the markers and fidelity of the JPEG encoder, and how the decoder
// classifies damaged, foreign and oversized files. It also tests scaled-down decoding under pixel
// limits and the test pattern's self-describing pixels. Fidelity is measured by decoding a pattern
// whose pixels encode their own coordinates, then comparing each reading with where the pixel
// should come from, through comparePattern. Damaged inputs are built from a good encode by
// patching bytes at marker offsets, and progressive and greyscale files are made with libjpeg
// directly.
QByteArray encodeOrDie(const RgbImage& image, int quality = 80)
{
    QByteArray out;
    EXPECT_TRUE(encodeJpeg(image, quality, &out));
    return out;
}

// A progressive file, made with the library directly (the program itself writes baseline).
QByteArray encodeProgressive(const RgbImage& image)
{
    // The libjpeg order is fixed: create, set the destination and image fields, apply defaults,
    // switch to progression, start, write every scanline, finish, destroy. jpeg_set_defaults must
    // follow in_color_space because the defaults it chooses depend on that field.
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest allocates the output buffer itself and fills in its size when compression
    // finishes, so the bytes are copied into a QByteArray and the buffer is released with free
    // afterwards.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // JSAMPROW is non-const, so the cast only satisfies the type; one row of width RGB triples
        // is passed per call, matching input_components 3.
        JSAMPROW row =
            const_cast<std::uint8_t*>(image.pixel(0, static_cast<int>(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    QByteArray out(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(size));
    std::free(buffer);
    return out;
}

// ru_maxrss is the process's peak resident size, in kilobytes on Linux. Being a peak it never
// falls, so the difference of two readings bounds how far a step raised the peak.
long maxRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Mean and largest distance between what the pixels encode and where they should come from.
struct PatternError
{
    double meanX = 0, meanY = 0, maxDist = 0;
    int samples = 0, coarseMismatches = 0;
};

// Walks every pixel, asks expected for the source coordinates it should show, and reads the
// pattern there. Pixels whose expected x or y lies within about 6 of a multiple of 256 are
// skipped. Sums become means only if a sample was taken, so an image made entirely of skipped
// pixels returns zeros.
template <typename Map> PatternError comparePattern(const RgbImage& image, Map expected)
{
    PatternError e;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const auto [ex, ey] = expected(x, y);
            // Next to the 256-pixel steps JPEG rings; those pixels say little.
            auto nearStep = [](double v) {
                const double m = std::fmod(v, 256.0);
                return m < 6 || m > 250;
            };
            if (nearStep(ex) || nearStep(ey)) {
                continue;
            }
            // The expected coordinates go in as the reader's estimate, so coarseMatches reports
            // whether the pixel's 256-pixel band agrees with where it should be.
            const PatternReading r = readTestPattern(image.pixel(x, y), ex, ey);
            e.meanX += r.x - ex;
            e.meanY += r.y - ey;
            // maxDist is the worst single-axis error over all samples, not a Euclidean distance.
            e.maxDist = std::max({e.maxDist, std::abs(r.x - ex), std::abs(r.y - ey)});
            e.coarseMismatches += r.coarseMatches ? 0 : 1;
            ++e.samples;
        }
    }
    if (e.samples) {
        e.meanX /= e.samples;
        e.meanY /= e.samples;
    }
    return e;
}

} // namespace

// coverSize scales the picture to cover the 280 x 320 frame: the side that would fall short
// decides the factor, and the other side is truncated. For 1280 x 720 the height decides: 1280 *
// 320 / 720 = 568.9, so 568.
TEST(CoverSize, ScalesToCoverTheFrameTruncatingAtTheEnd)
{
    struct Case
    {
        int w, h;
        PictureSize expected;
    };
    const Case cases[] = {
        {1000, 1000, {320, 320}}, // w = 1000 / (1000 / 320) = 320, not below 280
        {600, 1000, {280, 466}},  // w = 192 < 280, so h = 1000 / (600 / 280) = 466.67
        {280, 320, {280, 320}},   // exactly the frame
        {1280, 720, {568, 320}},  // 568.9 truncated
        {333, 777, {280, 653}},   // 653.33 truncated
        {640, 480, {426, 320}},   {0, 100, {0, 0}}, {100, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(coverSize(c.w, c.h), c.expected) << c.w << "x" << c.h;
    }
    // An extreme aspect ratio gives a size the window refuses instead of allocating it.
    EXPECT_GT(coverSize(1, 65500).height, kMaxHeldSide);
}

// The offset is the pointer's travel since the press, clamped between frame minus picture and 0,
// on the side that exceeds the frame only. For 280 x 466 pressed at y 200 and moved to 54: 54 -
// 200 = -146, exactly the bound 320 - 466.
TEST(DragOffset, SlidesAlongTheLongerSideOnlyWithinBounds)
{
    struct Case
    {
        int pw, ph, x, y, downX, downY;
        Offset expected;
    };
    const Case cases[] = {
        // 320 x 320: horizontal between -40 and 0; vertical movement ignored.
        {320, 320, 100, 100, 120, 100, {-20, 0}},
        {320, 320, 10, 300, 120, 0, {-40, 0}},
        {320, 320, 150, 50, 120, 100, {0, 0}},
        {320, 320, 80, 100, 120, 100, {-40, 0}},
        // 280 x 466: vertical between -146 and 0; horizontal movement ignored.
        {280, 466, 0, 100, 50, 150, {0, -50}},
        {280, 466, 200, 0, 50, 200, {0, -146}},
        {280, 466, 0, 210, 50, 200, {0, 0}},
        {280, 466, 0, 54, 0, 200, {0, -146}},
        // exactly the frame: not movable at all.
        {280, 320, 0, 0, 200, 200, {0, 0}},
        {280, 320, 300, 300, 0, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dragOffset(c.pw, c.ph, c.x, c.y, c.downX, c.downY), c.expected)
            << c.pw << "x" << c.ph << " at " << c.x << "," << c.y;
    }
}

TEST(JpegCodec, EncodesBaselineColourQuality80ThatDecodesToThePicture)
{
    const RgbImage pattern = makeTestPattern(280, 320);
    const QByteArray jpeg = encodeOrDie(pattern);
    const JpegMarkers markers = inspectJpeg(jpeg);
    EXPECT_EQ(markers.sofType, 0); // baseline
    EXPECT_EQ(markers.components, 3);
    EXPECT_EQ(markers.width, 280);
    EXPECT_EQ(markers.height, 320);
    ASSERT_TRUE(markers.lumaTable.has_value());
    // Matching the table ijgLumaTable gives for quality 80 pins the quality setting itself, not
    // just the size and baseline type.
    EXPECT_EQ(*markers.lumaTable, ijgLumaTable(80));

    const JpegDecoded decoded = decodeJpeg(jpeg);
    ASSERT_TRUE(decoded.ok()) << decoded.detail.toStdString();
    ASSERT_EQ(decoded.image.width, 280);
    ASSERT_EQ(decoded.image.height, 320);
    const PatternError e =
        comparePattern(decoded.image, [](int x, int y) { return std::pair<double, double>(x, y); });
    // Of the 89,600 pixels, those beside 256-pixel steps are skipped, and more than 50,000 must
    // remain. A mean under 0.3 rules out a shift; a maximum of 8 allows local JPEG error.
    EXPECT_GT(e.samples, 50000);
    EXPECT_LT(std::abs(e.meanX), 0.3);
    EXPECT_LT(std::abs(e.meanY), 0.3);
    EXPECT_LE(e.maxDist, 8);
    EXPECT_EQ(e.coarseMismatches, 0);
}

TEST(JpegCodec, RefusesPicturesItCannotEncode)
{
    // Every refusal must leave out as it was. The three refused inputs are an empty image, pixel
    // data cut to 10 bytes, and quality 0; the error code is checked only after the first.
    QByteArray out = "untouched";
    JpegError error = JpegError::None;
    RgbImage empty;
    EXPECT_FALSE(encodeJpeg(empty, 80, &out, &error));
    EXPECT_EQ(error, JpegError::EncodeFailed);
    RgbImage shortData = makeTestPattern(10, 10);
    shortData.rgb.resize(10);
    EXPECT_FALSE(encodeJpeg(shortData, 80, &out, &error));
    EXPECT_FALSE(encodeJpeg(makeTestPattern(10, 10), 0, &out, &error));
    EXPECT_EQ(out, QByteArray("untouched"));
}

TEST(JpegCodec, BadFilesGiveTheirErrorAndNoPicture)
{
    const QByteArray good = encodeOrDie(makeTestPattern(200, 160));
    const QByteArray progressive = encodeProgressive(makeTestPattern(200, 160));
    QByteArray badHuffman = good;
    // A DHT segment is marker (2 bytes), length (2), class and id (1), then 16 code counts.
    // Offsets 5 to 20 are those counts, and setting each to 0xFF declares more codes than a
    // Huffman table can hold.
    const qsizetype dht = good.indexOf(QByteArray("\xFF\xC4", 2));
    ASSERT_GT(dht, 0);
    for (int k = 5; k < 5 + 16; ++k) {
        badHuffman[dht + k] = static_cast<char>(0xFF); // code counts that overflow
    }
    QByteArray scanGarbage = good;
    // With three components the SOS header is marker, length, count, three selector pairs and
    // three spectral bytes: 14 bytes. The cut therefore keeps 40 bytes of scan data before the
    // appended markers.
    const qsizetype sos = good.indexOf(QByteArray("\xFF\xDA", 2));
    ASSERT_GT(sos, 0);
    scanGarbage.truncate(sos + 14 + 40);
    scanGarbage += QByteArray("\xFF\xD0\xFF\xD5\xFF\xD9", 6); // restart markers out of place

    struct Case
    {
        const char* name;
        QByteArray data;
        JpegError expected;
    };
    const Case cases[] = {
        {"empty", QByteArray(), JpegError::NotJpeg},
        {"text", QByteArray("this is not a picture at all"), JpegError::NotJpeg},
        {"png", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), JpegError::NotJpeg},
        {"only SOI", QByteArray("\xFF\xD8\xFF", 3), JpegError::Corrupt},
        {"truncated in the header", good.left(100), JpegError::Corrupt},
        {"truncated at a third", good.left(good.size() / 3), JpegError::Corrupt},
        {"truncated near the end", good.left(good.size() - 40), JpegError::Corrupt},
        {"progressive truncated", progressive.left(progressive.size() / 2), JpegError::Corrupt},
        {"bad Huffman table", badHuffman, JpegError::Corrupt},
        {"garbage in the scan", scanGarbage, JpegError::Corrupt},
        {"zero width", withDeclaredSize(good, 0, 160), JpegError::Corrupt},
        {"65500 x 65500", withDeclaredSize(good, 65500, 65500), JpegError::TooLarge},
    };
    // Each case must give its own error code, no image at all rather than a partial one, and a
    // non-empty message text for that code.
    for (const Case& c : cases) {
        const JpegDecoded decoded = decodeJpeg(c.data);
        EXPECT_EQ(decoded.error, c.expected) << c.name << ": " << decoded.detail.toStdString();
        EXPECT_TRUE(decoded.image.isNull()) << c.name;
        EXPECT_TRUE(decoded.image.rgb.empty()) << c.name;
        EXPECT_FALSE(jpegErrorText(decoded.error).isEmpty()) << c.name;
    }
}

TEST(JpegCodec, EnormousDeclaredSizesFailFastWithBoundedMemory)
{
    const QByteArray baseline = encodeOrDie(makeTestPattern(200, 160));
    const QByteArray progressive = encodeProgressive(makeTestPattern(200, 160));
    // The peak-memory reading and the clock start before any oversized data is touched, so both
    // limits cover the header read and both decodes.
    const long before = maxRssKb();
    const auto start = std::chrono::steady_clock::now();

    // The header reader alone accepts the declared 30000 x 30000; only the decodes below give up
    // or refuse.
    const JpegHeader header = readJpegHeader(withDeclaredSize(baseline, 30000, 30000));
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header.width, 30000);
    EXPECT_EQ(header.height, 30000);
    // Baseline: decoded at 1/8 until the data runs out.
    const JpegDecoded a = decodeJpeg(withDeclaredSize(baseline, 30000, 30000));
    EXPECT_EQ(a.error, JpegError::Corrupt) << a.detail.toStdString();
    // fileWidth reports the declared size even when the decode fails.
    EXPECT_EQ(a.fileWidth, 30000);
    // Progressive: needs the whole picture's coefficients (gigabytes); refused.
    const JpegDecoded b = decodeJpeg(withDeclaredSize(progressive, 30000, 30000));
    EXPECT_EQ(b.error, JpegError::TooLarge) << b.detail.toStdString();

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 20.0); // generous for sanitizer builds; normally well under a second
    // 400L * 1024 kilobytes is 400 MB of peak growth, while a full 30000 x 30000 RGB buffer would
    // be 2.7 GB.
    EXPECT_LT(maxRssKb() - before, 400L * 1024) << "peak memory grew too much";
}

TEST(JpegCodec, LargePicturesAreDecodedScaledDown)
{
    const RgbImage pattern = makeTestPattern(1280, 1024);
    const QByteArray jpeg = encodeOrDie(pattern, 90);

    JpegDecodeLimits capped;
    // Worked: 1280 x 1024 is 1,310,720 pixels and 640 x 512 is 327,680, both over the cap; 320 x
    // 256 is 81,920.
    capped.maxPixels = 300'000; // neither 1280 x 1024 nor 640 x 512 fits, 1/4 does
    const JpegDecoded small = decodeJpeg(jpeg, capped);
    ASSERT_TRUE(small.ok()) << small.detail.toStdString();
    EXPECT_EQ(small.fileWidth, 1280);
    EXPECT_EQ(small.fileHeight, 1024);
    EXPECT_EQ(small.image.width, 320);
    EXPECT_EQ(small.image.height, 256);
    // Still the same picture: pixel (x, y) shows the area around (4x + 1.5, 4y + 1.5).
    const PatternError e = comparePattern(small.image, [](int x, int y) {
        return std::pair<double, double>(4 * x + 1.5, 4 * y + 1.5);
    });
    EXPECT_LT(std::abs(e.meanX), 1.0);
    EXPECT_LT(std::abs(e.meanY), 1.0);

    JpegDecodeLimits tooSmall;
    tooSmall.maxPixels = 1000; // even 1/8 (160 x 128) is beyond it
    // When no scale fits, the decode reports TooLarge rather than returning an image over the cap.
    EXPECT_EQ(decodeJpeg(jpeg, tooSmall).error, JpegError::TooLarge);

    // A caller that shrinks the picture to 280 x 320 anyway gets the smallest decode that
    // still covers it: 1/2 (640 x 512), since 1/4 would be 320 x 256.
    JpegDecodeLimits cover;
    cover.minWidth = 280;
    cover.minHeight = 320;
    const JpegDecoded covered = decodeJpeg(jpeg, cover);
    ASSERT_TRUE(covered.ok());
    EXPECT_EQ(covered.image.width, 640);
    EXPECT_EQ(covered.image.height, 512);
}

TEST(JpegCodec, GreyscaleFilesDecodeToRgb)
{
    // Builds a 64 x 32 one-component file of constant grey 200 by hand, since encodeJpeg takes a
    // three-channel RgbImage. The decoder must expand it to three equal channels.
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = 64;
    cinfo.image_height = 32;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::uint8_t row[64];
    std::fill(std::begin(row), std::end(row), 200);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW r = row;
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    const QByteArray grey(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(size));
    std::free(buffer);

    const JpegDecoded decoded = decodeJpeg(grey);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.image.width, 64);
    const std::uint8_t* p = decoded.image.pixel(10, 10);
    // A tolerance of 2 allows for JPEG rounding on flat grey, while the three channels must agree
    // exactly.
    EXPECT_NEAR(p[0], 200, 2);
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[1], p[2]);
}

// Mutated files (the kind of damage disks, transfers and crafted files produce) never end
// the process, never overrun (the sanitizer build checks), and either decode to a
// consistent picture or report an error.
TEST(JpegCodec, MutatedFilesNeverCrash)
{
    // One baseline and one progressive seed, alternated by iteration, so damage reaches both
    // decoder paths.
    const QByteArray seeds[] = {encodeOrDie(makeTestPattern(64, 48)),
                                encodeProgressive(makeTestPattern(64, 48))};
    // A fixed seed makes every run apply the same 3000 mutation sets, so any failure reproduces.
    std::mt19937 random(20261212);
    // pick(n) is uniform over 0 to n - 1 and needs n of at least 1. The isEmpty check in the loop
    // keeps pick(data.size()) from ever getting 0.
    auto pick = [&random](qsizetype n) {
        return static_cast<qsizetype>(std::uniform_int_distribution<qsizetype>(0, n - 1)(random));
    };
    int decodedOk = 0;
    int failed = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        QByteArray data = seeds[iteration % 2];
        // 1 to 4 mutations each, chosen from: flip one bit, replace a byte, cut the file at a
        // point, insert up to 63 bytes copied from elsewhere in it, or remove up to 31 bytes.
        const int mutations = 1 + static_cast<int>(pick(4));
        for (int m = 0; m < mutations && !data.isEmpty(); ++m) {
            const qsizetype at = pick(data.size());
            switch (pick(5)) {
            case 0:
                data[at] = static_cast<char>(data[at] ^ (1 << pick(8)));
                break;
            case 1:
                data[at] = static_cast<char>(pick(256));
                break;
            case 2:
                data.truncate(at);
                break;
            case 3:
                data.insert(at, data.mid(pick(data.size()), pick(64)));
                break;
            default:
                data.remove(at, pick(32));
                break;
            }
        }
        JpegDecodeLimits limits;
        // The pixel cap keeps a mutated size field from driving large allocations across 3000
        // decodes.
        limits.maxPixels = 4'000'000;
        const JpegDecoded decoded = decodeJpeg(data, limits);
        if (decoded.ok()) {
            ++decodedOk;
            ASSERT_FALSE(decoded.image.isNull());
            // A successful decode must hold exactly stride x height bytes, so any disagreement
            // between declared and filled size shows here.
            ASSERT_EQ(decoded.image.rgb.size(),
                      decoded.image.stride() * static_cast<std::size_t>(decoded.image.height));
        } else {
            ++failed;
            ASSERT_NE(decoded.error, JpegError::None);
            ASSERT_TRUE(decoded.image.rgb.empty());
        }
        (void)readJpegHeader(data);
    }
    // At least one mutated file must fail, showing the mutations really reach the decoder's error
    // paths.
    EXPECT_GT(failed, 0);
    EXPECT_GT(decodedOk + failed, 0);
}

TEST(TestPattern, PixelsEncodeTheirOwnCoordinates)
{
    const RgbImage frame = makeTestPattern(1280, 720);
    // The estimates are off by 3.4 on each axis, and the points straddle the band edges at 255 and
    // 256. The exact coordinates must therefore come from the pixel, not from rounding the
    // estimate.
    for (const auto& [x, y] : {std::pair{0, 0}, {255, 256}, {256, 255}, {1279, 719}, {700, 300}}) {
        const PatternReading r = readTestPattern(frame.pixel(x, y), x + 3.4, y - 3.4);
        EXPECT_EQ(r.x, x);
        EXPECT_EQ(r.y, y);
        EXPECT_TRUE(r.coarseMatches);
    }
    // A reader that expects the wrong 256-pixel band is told so by the coarse part.
    EXPECT_FALSE(readTestPattern(frame.pixel(100, 100), 356, 100).coarseMatches);
}
