#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace shopshell {

// The program's version number.
inline constexpr int AppVersion = 49;

// A text that does not convert (bad hexadecimal, a date that does not parse, a malformed
// scramble key).
class ConversionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Each UTF-16 code unit as upper-case hexadecimal, at least two digits ("A" -> "41",
// U+4E2D -> "4E2D").
QString StrToHex(const QString& text);
// Consecutive digit pairs to characters 0..255; a pair that is no hexadecimal number gives
// code 0 (kept in the result), a last odd digit is ignored. Never fails.
QString HexToStr(const QString& hex);

// Length of a scramble key in bytes.
inline constexpr int ScrambleKeySize = 8;
// Decodes a scrambled constant with the given 8-byte key: each digit pair, exclusive-or'ed
// with the key byte at the same position modulo 8. A pair that is not hexadecimal, or a key
// of the wrong size, throws ConversionError. A last odd digit is ignored.
QByteArray UnscrambleHex(const QByteArray& hex, const QByteArray& key);
// The inverse of UnscrambleHex: upper-case digit pairs (ConversionError on a wrong key).
QByteArray ScrambleBytes(const QByteArray& clear, const QByteArray& key);
// Text forms of the two above, through the ANSI code page: the way settings values such as
// SSK are stored and read.
QString UnscrambleText(const QString& hex, const QByteArray& key);
QString ScrambleText(const QString& clear, const QByteArray& key);

// The system ANSI code page: CP936 (GBK) here. A character the code page lacks becomes "?";
// a byte sequence that is no CP936 character becomes U+FFFD.
QByteArray toAnsi(const QString& text);
QString fromAnsi(const QByteArray& bytes);

// The whole stream from position 0 as one line of standard Base64 ("=" padding, no line
// breaks). Throws std::runtime_error when the stream cannot be read from its start.
QString StreamToBase64(QIODevice& stream);
// Writes the bytes at position 0 of the stream without truncating it and leaves the stream
// at position 0. Throws std::runtime_error when the stream refuses the write.
void VariantToStream(const QByteArray& bytes, QIODevice& stream);

// Local date-time from "yyyy-MM-dd hh:mm:ss"; also "yyyy-MM-dd hh:mm", "yyyy-MM-dd" alone and
// one-digit month, day, hour, minute or second. Anything else throws ConversionError.
QDateTime ParseDateTimeText(const QString& text);

// Eight upper-case hexadecimal digits identifying the volume that holds the system, or
// empty when nothing identifies it.
QString GetDiskSerial();
// A 32-bit volume serial in its usual eight-digit form: upper 16 bits, then lower 16 bits.
QString FormatVolumeSerial(std::uint32_t serial);
// The platform query behind GetDiskSerial (nothing when no identity can be had).
std::optional<std::uint32_t> SystemVolumeSerial();

// A new random GUID as 32 upper-case hexadecimal digits (no braces, no dashes).
QString NewGuidText();

} // namespace shopshell
