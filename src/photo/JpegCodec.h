#pragma once

#include "photo/RgbImage.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace shopshell {

// Why a JPEG could not be read or written.
enum class JpegError
{
    None,
    NotJpeg,     // the data does not start like a JPEG file
    Corrupt,     // broken or truncated data
    TooLarge,    // the picture (or its memory need) is beyond the limits below
    Unsupported, // a JPEG variant this program does not decode
    EncodeFailed,
};

// The user's text for an error (fixed Chinese texts).
QString jpegErrorText(JpegError error);

// Limits that keep a hostile or enormous file from exhausting the machine. Pictures whose
// full size is beyond maxPixels are decoded scaled down (1/2, 1/4 or 1/8, done inside the
// decoder); a picture still too large at 1/8 is refused.
struct JpegDecodeLimits
{
    std::int64_t maxPixels = 16 * 1024 * 1024;  // of the decoded picture
    long maxDecoderMemory = 256L * 1024 * 1024; // the decoder's own working memory
    int maxScans = 1000;                        // progressive files with endless scans
    // When set, the decoder may also scale down as long as the decoded picture stays at
    // least this large (callers that shrink the picture anyway save the work).
    int minWidth = 0;
    int minHeight = 0;
};

struct JpegHeader
{
    JpegError error = JpegError::None;
    QString detail; // the decoder's own message, for diagnostics
    int width = 0;  // as the file declares them
    int height = 0;
    bool ok() const { return error == JpegError::None; }
};

struct JpegDecoded
{
    JpegError error = JpegError::None;
    QString detail;
    int fileWidth = 0; // as the file declares them
    int fileHeight = 0;
    RgbImage image; // possibly scaled down (see JpegDecodeLimits)
    bool ok() const { return error == JpegError::None; }
};

// Reads only the header (size). Never exits the process, whatever the data.
JpegHeader readJpegHeader(const QByteArray& data);

// Decodes a whole JPEG into RGB. Never exits the process; broken, truncated and
// oversized data give an error, never a partly grey picture.
JpegDecoded decodeJpeg(const QByteArray& data, const JpegDecodeLimits& limits = {});

// Encodes as a baseline colour JPEG (YCbCr, the library's standard tables scaled to
// `quality` on the 1..100 scale). Returns false (and the reason) on failure.
bool encodeJpeg(const RgbImage& image, int quality, QByteArray* out, JpegError* error = nullptr);

} // namespace shopshell
