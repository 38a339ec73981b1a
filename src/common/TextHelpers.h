#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QString>

#include <stdexcept>

namespace shopshell {

// The program's version number.
inline constexpr int AppVersion = 49;

// A text that does not convert (bad hexadecimal, a date that does not parse).
class ConversionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

QString StrToHex(const QString& text);
QString HexToStr(const QString& hex);
// Decodes a scrambled constant with the given 8-byte key (ConversionError on a bad pair).
QByteArray UnscrambleHex(const QByteArray& hex, const QByteArray& key);
QByteArray ScrambleBytes(const QByteArray& clear, const QByteArray& key);
// The system ANSI code page: CP936 where the system has none.
QByteArray toAnsi(const QString& text);
QString fromAnsi(const QByteArray& bytes);
QString StreamToBase64(QIODevice& stream);
void VariantToStream(const QByteArray& bytes, QIODevice& stream);
QDateTime ParseDateTimeText(const QString& text);
QString GetDiskSerial();
QString NewGuidText();

} // namespace shopshell
