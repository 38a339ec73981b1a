/*
 * Decodes and encodes JPEG data held in memory through libjpeg. Each public call fills a job
 * object holding the library struct, an ErrorManager and every result, then calls runDecode or
 * runEncode, which set the jump target. The installed callbacks turn fatal errors, most warnings
 * and excess progressive scans into a jump back there, and the job's destructor releases the
 * library state. Decoding checks the leading bytes, reads the header, picks a power-of-two
 * downscale that fits the pixel limit and converts CMYK rows to RGB. Library error codes become
 * JpegError values through classify. Encoding writes RGB at the given quality into a malloc'd
 * buffer that is copied out.
 */
#include "photo/JpegCodec.h"

// jpeglib.h needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <new>

// libjpeg reports fatal errors through error_exit, whose default ends the process. Here it
// jumps back to the function that started the library call instead. The jumps only cross
// libjpeg's own C frames and the callbacks below, none of which own C++ objects, and the
// functions that call setjmp keep every piece of state in a job object they are given,
// so nothing is left half-destroyed or indeterminate after a jump.

namespace shopshell {
namespace {

// code and message record the fatal message for classify and fillError; maxScans is the limit
// onProgress enforces, and tooManyScans marks that it was exceeded.
struct ErrorManager
{
    jpeg_error_mgr pub; // first, so the library's pointer is also ours
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int code = 0;
    bool tooManyScans = false;
    int maxScans = 0;
};

// Valid because cinfo->err always points at the pub member that begins an ErrorManager.
ErrorManager* managerOf(j_common_ptr cinfo)
{
    return reinterpret_cast<ErrorManager*>(cinfo->err);
}

// The code and formatted text are saved before the jump, for classify and fillError.
void onErrorExit(j_common_ptr cinfo)
{
    ErrorManager* mgr = managerOf(cinfo);
    mgr->code = cinfo->err->msg_code;
    (*cinfo->err->format_message)(cinfo, mgr->message);
    std::longjmp(mgr->jump, 1);
}

// Warnings (level -1) mean damaged data; the library would go on and fill the rest of the
// picture with grey. A few warnings are about harmless oddities and are let through.
void onEmitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0) {
        return; // trace messages
    }
    switch (cinfo->err->msg_code) {
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
        // These warnings are counted and decoding goes on.
        cinfo->err->num_warnings++;
        return;
    default:
        // Any other warning becomes fatal with the warning's code, which classify reports as
        // Corrupt unless it is one of its listed codes.
        onErrorExit(cinfo);
    }
}

// Nothing is printed.
void onOutputMessage(j_common_ptr) {}

// Progressive files may hold any number of scans; each one costs a pass over the picture.
void onProgress(j_common_ptr cinfo)
{
    // The cast below is valid only for a decompressor.
    if (!cinfo->is_decompressor) {
        return;
    }
    auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    ErrorManager* mgr = managerOf(cinfo);
    // With maxScans 10, the jump comes once input_scan_number reaches 11; code is left unset, so
    // classify relies on tooManyScans.
    if (dinfo->input_scan_number > mgr->maxScans) {
        mgr->tooManyScans = true;
        std::snprintf(mgr->message, sizeof mgr->message, "more than %d scans", mgr->maxScans);
        std::longjmp(mgr->jump, 1);
    }
}

void installErrorManager(ErrorManager& mgr)
{
    // The defaults are filled first, then three handlers are replaced. The cleared message makes
    // the detail empty unless a handler writes it.
    jpeg_std_error(&mgr.pub);
    mgr.pub.error_exit = onErrorExit;
    mgr.pub.emit_message = onEmitMessage;
    mgr.pub.output_message = onOutputMessage;
    mgr.message[0] = '\0';
}

JpegError classify(const ErrorManager& mgr)
{
    // Checked first because a scan-limit jump leaves code at its initial 0.
    if (mgr.tooManyScans) {
        return JpegError::Corrupt;
    }
    switch (mgr.code) {
    case JERR_NO_SOI:
    case JERR_INPUT_EMPTY:
        return JpegError::NotJpeg;
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE:
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
        return JpegError::TooLarge;
    case JERR_CONVERSION_NOTIMPL:
    case JERR_NOTIMPL:
    case JERR_BAD_PRECISION:
    case JERR_ARITH_NOTIMPL:
        return JpegError::Unsupported;
    default:
        return JpegError::Corrupt;
    }
}

bool looksLikeJpeg(const QByteArray& data)
{
    // Input shorter than three bytes, or not starting with these bytes, is reported as NotJpeg
    // without reaching the library.
    return data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
           static_cast<unsigned char>(data[1]) == 0xD8 &&
           static_cast<unsigned char>(data[2]) == 0xFF;
}

struct DecodeJob
{
    jpeg_decompress_struct cinfo{};
    jpeg_progress_mgr progress{};
    ErrorManager err;
    // Tells the destructor whether jpeg_create_decompress ran, since a failure can come before it.
    bool created = false;
    bool headerOnly = false;
    JpegDecodeLimits limits;
    // Set when a size or row check fails without a jump, so err holds no message.
    JpegError limitError = JpegError::None;
    int fileWidth = 0;
    int fileHeight = 0;
    RgbImage image;
    std::vector<std::uint8_t> cmykRow;

    ~DecodeJob()
    {
        if (created) {
            jpeg_destroy_decompress(&cinfo);
        }
    }
};

std::int64_t scaledSide(int side, int denom)
{
    // Rounds up: side 1001 at denominator 8 gives 126.
    return (static_cast<std::int64_t>(side) + denom - 1) / denom;
}

// The scale 1/denom at which the picture is decoded, or 0 when even 1/8 is too large.
int chooseDenominator(int width, int height, const JpegDecodeLimits& limits)
{
    int denom = 0;
    // Smallest shrink that fits: for 4000x3000 with maxPixels 4,000,000, d=1 gives 12,000,000 and
    // fails, while d=2 gives 3,000,000 and is chosen.
    for (int d : {1, 2, 4, 8}) {
        if (scaledSide(width, d) * scaledSide(height, d) <= limits.maxPixels) {
            denom = d;
            break;
        }
    }
    if (denom == 0 || limits.minWidth <= 0 || limits.minHeight <= 0) {
        return denom;
    }
    // Then shrinks further while both sides still meet the minimums. Continuing with minimums
    // 800x600, d=4 gives 1000x750 and is taken, while d=8 gives 500x375 and stops the loop. With
    // either minimum at or below zero this pass is skipped.
    while (denom < 8 && scaledSide(width, denom * 2) >= limits.minWidth &&
           scaledSide(height, denom * 2) >= limits.minHeight) {
        denom *= 2;
    }
    return denom;
}

// Every step that can reach the library's error exit runs here; returns false after a
// jump (the reason is in job.err) or when a limit was hit (job.limitError).
bool runDecode(DecodeJob& job, const unsigned char* bytes, unsigned long size)
{
    // A longjmp from the handlers returns here with a nonzero value; the job keeps what was set
    // before the jump.
    if (setjmp(job.err.jump)) {
        return false;
    }
    jpeg_create_decompress(&job.cinfo);
    job.created = true;
    job.cinfo.mem->max_memory_to_use = job.limits.maxDecoderMemory;
    job.progress.progress_monitor = onProgress;
    job.cinfo.progress = &job.progress;
    jpeg_mem_src(&job.cinfo, bytes, size);
    jpeg_read_header(&job.cinfo, TRUE);
    job.fileWidth = static_cast<int>(job.cinfo.image_width);
    job.fileHeight = static_cast<int>(job.cinfo.image_height);
    // Header-only reading stops at the file's dimensions, so no size limit applies to it.
    if (job.headerOnly) {
        return true;
    }

    const int denom = chooseDenominator(job.fileWidth, job.fileHeight, job.limits);
    if (denom == 0) {
        job.limitError = JpegError::TooLarge;
        return false;
    }
    job.cinfo.scale_num = 1;
    job.cinfo.scale_denom = static_cast<unsigned int>(denom);
    const bool cmyk =
        job.cinfo.jpeg_color_space == JCS_CMYK || job.cinfo.jpeg_color_space == JCS_YCCK;
    job.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_calc_output_dimensions(&job.cinfo);
    const std::int64_t outW = job.cinfo.output_width;
    const std::int64_t outH = job.cinfo.output_height;
    // Checked again on the library's own output size; this rejects empty pictures and bounds the
    // buffer size computed next.
    if (outW <= 0 || outH <= 0 || outW * outH > job.limits.maxPixels) {
        job.limitError = JpegError::TooLarge;
        return false;
    }
    job.image.width = static_cast<int>(outW);
    job.image.height = static_cast<int>(outH);
    job.image.rgb.assign(static_cast<std::size_t>(outW * outH * 3), 0);
    if (cmyk) {
        job.cmykRow.assign(static_cast<std::size_t>(outW * 4), 0);
    }

    jpeg_start_decompress(&job.cinfo);
    while (job.cinfo.output_scanline < job.cinfo.output_height) {
        const std::size_t y = job.cinfo.output_scanline;
        std::uint8_t* dest = job.image.rgb.data() + y * job.image.stride();
        // RGB rows are decoded straight into the image; CMYK rows go through the
        // four-byte-per-pixel scratch row first.
        JSAMPROW row = cmyk ? job.cmykRow.data() : dest;
        // A call that yields no row ends decoding as Corrupt.
        if (jpeg_read_scanlines(&job.cinfo, &row, 1) != 1) {
            job.limitError = JpegError::Corrupt;
            return false;
        }
        if (cmyk) {
            // Adobe writes CMYK inverted: the stored values are 255 - ink.
            const std::uint8_t* src = job.cmykRow.data();
            for (std::int64_t x = 0; x < outW; ++x, src += 4, dest += 3) {
                // Each channel is scaled by the stored black value: stored C 255 with K 128 gives
                // 255*128/255 = 128.
                dest[0] = static_cast<std::uint8_t>(src[0] * src[3] / 255);
                dest[1] = static_cast<std::uint8_t>(src[1] * src[3] / 255);
                dest[2] = static_cast<std::uint8_t>(src[2] * src[3] / 255);
            }
        }
    }
    // Damaged data after the last row can still jump from here.
    jpeg_finish_decompress(&job.cinfo);
    return true;
}

template <typename Result> void fillError(Result& result, const DecodeJob& job)
{
    // A limit failure takes precedence, because err holds no message in that case.
    if (job.limitError != JpegError::None) {
        result.error = job.limitError;
        result.detail = QStringLiteral("decoded size beyond the limit");
    } else {
        result.error = classify(job.err);
        result.detail = QString::fromLocal8Bit(job.err.message);
    }
}

struct EncodeJob
{
    jpeg_compress_struct cinfo{};
    ErrorManager err;
    bool created = false;
    // Allocated by the library through jpeg_mem_dest; the destructor frees it even after a failed
    // encode.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;

    ~EncodeJob()
    {
        if (created) {
            jpeg_destroy_compress(&cinfo);
        }
        std::free(buffer); // jpeg_mem_dest allocates with malloc
    }
};

bool runEncode(EncodeJob& job, const RgbImage& image, int quality)
{
    if (setjmp(job.err.jump)) {
        return false;
    }
    jpeg_create_compress(&job.cinfo);
    job.created = true;
    jpeg_mem_dest(&job.cinfo, &job.buffer, &job.size);
    job.cinfo.image_width = static_cast<JDIMENSION>(image.width);
    job.cinfo.image_height = static_cast<JDIMENSION>(image.height);
    job.cinfo.input_components = 3;
    job.cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&job.cinfo); // baseline Huffman, YCbCr, JFIF
    // Builds quantisation tables for the quality; TRUE limits them to baseline values.
    jpeg_set_quality(&job.cinfo, quality, TRUE);
    jpeg_start_compress(&job.cinfo, TRUE);
    while (job.cinfo.next_scanline < job.cinfo.image_height) {
        // The library only reads the rows it is given.
        JSAMPROW row =
            const_cast<std::uint8_t*>(image.pixel(0, static_cast<int>(job.cinfo.next_scanline)));
        jpeg_write_scanlines(&job.cinfo, &row, 1);
    }
    jpeg_finish_compress(&job.cinfo);
    return true;
}

} // namespace

QString jpegErrorText(JpegError error)
{
    switch (error) {
    case JpegError::None:
        return {};
    case JpegError::NotJpeg:
        return QStringLiteral("图片文件不是 JPEG 格式");
    case JpegError::Corrupt:
        return QStringLiteral("图片文件已损坏或不完整");
    case JpegError::TooLarge:
        return QStringLiteral("图片太大，无法打开");
    case JpegError::Unsupported:
        return QStringLiteral("不支持这种 JPEG 图片");
    case JpegError::EncodeFailed:
        return QStringLiteral("图片编码失败");
    }
    // Reached only for a value outside the listed cases.
    return {};
}

JpegHeader readJpegHeader(const QByteArray& data)
{
    JpegHeader result;
    if (!looksLikeJpeg(data)) {
        result.error = JpegError::NotJpeg;
        return result;
    }
    DecodeJob job;
    installErrorManager(job.err);
    // Uses the default JpegDecodeLimits, since header reading never applies the size limits.
    job.err.maxScans = job.limits.maxScans;
    job.cinfo.err = &job.err.pub;
    job.headerOnly = true;
    if (!runDecode(job, reinterpret_cast<const unsigned char*>(data.constData()),
                   static_cast<unsigned long>(data.size()))) {
        fillError(result, job);
        return result;
    }
    result.width = job.fileWidth;
    result.height = job.fileHeight;
    return result;
}

JpegDecoded decodeJpeg(const QByteArray& data, const JpegDecodeLimits& limits)
{
    JpegDecoded result;
    if (!looksLikeJpeg(data)) {
        result.error = JpegError::NotJpeg;
        return result;
    }
    // The image and CMYK row are allocated outside the library; a failed allocation unwinds
    // through DecodeJob's destructor, which releases the library state before the catch runs.
    try {
        DecodeJob job;
        job.limits = limits;
        installErrorManager(job.err);
        job.err.maxScans = limits.maxScans;
        job.cinfo.err = &job.err.pub;
        const bool ok = runDecode(job, reinterpret_cast<const unsigned char*>(data.constData()),
                                  static_cast<unsigned long>(data.size()));
        // Copied even on failure, so a caller can see a file's size after a limit error.
        result.fileWidth = job.fileWidth;
        result.fileHeight = job.fileHeight;
        if (!ok) {
            fillError(result, job);
            return result;
        }
        result.image = std::move(job.image);
    } catch (const std::bad_alloc&) {
        result.error = JpegError::TooLarge;
        result.detail = QStringLiteral("out of memory");
        result.image = {};
    }
    return result;
}

bool encodeJpeg(const RgbImage& image, int quality, QByteArray* out, JpegError* error)
{
    auto fail = [error] {
        if (error) {
            *error = JpegError::EncodeFailed;
        }
        return false;
    };
    // Checked before the library runs: each side within JPEG_MAX_DIMENSION, a pixel buffer
    // covering stride times height, and quality from 1 to 100. Any miss gives EncodeFailed.
    if (image.isNull() || image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION ||
        image.rgb.size() < image.stride() * static_cast<std::size_t>(image.height) || quality < 1 ||
        quality > 100) {
        return fail();
    }
    EncodeJob job;
    installErrorManager(job.err);
    job.cinfo.err = &job.err.pub;
    if (!runEncode(job, image, quality)) {
        return fail();
    }
    *out = QByteArray(reinterpret_cast<const char*>(job.buffer), static_cast<qsizetype>(job.size));
    if (error) {
        *error = JpegError::None;
    }
    return true;
}

} // namespace shopshell
