// Feeds arbitrary bytes to the JPEG reader: it must never end the process, overrun or
// leak, whatever the file holds.

#include "photo/JpegCodec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    shopshell::JpegDecodeLimits limits;
    limits.maxPixels = 4'000'000;
    limits.maxDecoderMemory = 64L * 1024 * 1024;
    (void)shopshell::readJpegHeader(bytes);
    const shopshell::JpegDecoded decoded = shopshell::decodeJpeg(bytes, limits);
    if (decoded.ok() &&
        decoded.image.rgb.size() !=
            decoded.image.stride() * static_cast<std::size_t>(decoded.image.height)) {
        __builtin_trap();
    }
    return 0;
}
