/*
 * Pins the text helpers with tables of inputs and expected outputs: hex text conversion,
 * scrambling with a fixed key, the ANSI code page, Base64 and stream writing, date-time parsing,
 * and the machine identity strings. Bad input is expected to throw ConversionError, and stream
 * misuse std::runtime_error.
 */
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QRegularExpression>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

// Fixed key shared by the scramble tests. The expected hex prefix below depends on its first two
// bytes.
const QByteArray key = QByteArrayLiteral("\x11\x22\x33\x44\x55\x66\x77\x88");

TEST(TextHelpers, StrToHexAndHexToStr)
{
    // StrToHex writes each character's code with no separator: codes below 0x100 take two digits
    // ("\n" gives 0A), larger ones as many as they need, so U+00FF then U+0100 gives "FF100".
    const struct
    {
        QString text;
        QString hex;
    } toHex[] = {
        {u"12345"_s, u"3132333435"_s},   {QString(), QString()},
        {u"A\n"_s, u"410A"_s},           {u"\u4E2D"_s, u"4E2D"_s},
        {u"\u00FF\u0100"_s, u"FF100"_s}, {QString(QChar(u'\0')), u"00"_s},
    };
    for (const auto& c : toHex) {
        EXPECT_EQ(StrToHex(c.text), c.hex) << c.text.toStdString();
    }
    // HexToStr reads two digits per character. A pair with any non-hex digit gives NUL ("G0",
    // "-1", " 1"), a trailing odd digit is dropped ("31323" gives "12"), and lower case is
    // accepted.
    const struct
    {
        QString hex;
        QString text;
    } toStr[] = {
        {u"313233"_s, u"123"_s}, {u"3132G0"_s, u"12"_s + QChar(u'\0')},
        {u"31323"_s, u"12"_s},   {u"6a6B"_s, u"jk"_s},
        {u"FF"_s, u"\u00FF"_s},  {u"-1 1"_s, QString(2, QChar(u'\0'))},
        {u"3"_s, QString()},     {QString(), QString()},
    };
    for (const auto& c : toStr) {
        EXPECT_EQ(HexToStr(c.hex), c.text) << c.hex.toStdString();
    }
}

TEST(TextHelpers, ScrambleRoundTripsAndRejectsBadInput)
{
    // QByteArrayLiteral keeps the embedded NUL, so all eleven bytes are scrambled.
    const QByteArray clear = QByteArrayLiteral("http://a/\x00\xFF");
    const QByteArray hex = ScrambleBytes(clear, key);
    EXPECT_EQ(hex.size(), clear.size() * 2);
    EXPECT_EQ(hex.left(4), QByteArray("7956")); // 'h' ^ 0x11, 't' ^ 0x22
    EXPECT_EQ(UnscrambleHex(hex, key), clear);
    // Like HexToStr, lower case is accepted and a trailing odd digit is dropped.
    EXPECT_EQ(UnscrambleHex(hex.toLower() + "7", key), clear); // odd digit ignored
    EXPECT_EQ(UnscrambleHex(QByteArray(), key), QByteArray());

    // Unlike HexToStr, a non-hex digit, a space or a 0x prefix throws instead of becoming NUL.
    for (const QByteArray& bad : {QByteArray("79G6"), QByteArray("7 "), QByteArray("0x")}) {
        EXPECT_THROW(UnscrambleHex(bad, key), ConversionError) << bad.toStdString();
    }
    // A five-byte key on unscrambling and an empty key on scrambling are both rejected.
    EXPECT_THROW(UnscrambleHex("00", "short"), ConversionError);
    EXPECT_THROW(ScrambleBytes("x", QByteArray()), ConversionError);

    // The Chinese title travels in the ANSI code page: two bytes a character.
    const QString title = u"星湖云智慧平台"_s;
    const QString scrambled = ScrambleText(title, key);
    // Seven characters at two ANSI bytes each, two hex digits per byte: 7 × 2 × 2 = 28.
    EXPECT_EQ(scrambled.size(), 28);
    EXPECT_EQ(UnscrambleText(scrambled, key), title);
}

TEST(TextHelpers, AnsiCodePageIsCp936)
{
    EXPECT_EQ(toAnsi(u"星A"_s), QByteArray("\xD0\xC7"
                                           "A"));
    EXPECT_EQ(fromAnsi("\xD0\xC7"
                       "A\x80"),
              u"星A€"_s);
    // Each character outside CP936 becomes one '?', the emoji included even though it is two
    // UTF-16 units.
    EXPECT_EQ(toAnsi(u"a\u0E01😀b"_s), QByteArray("a??b")); // no CP936 character: "?"
    // A byte that starts no character, and a lead byte cut off at the end, each become U+FFFD.
    EXPECT_EQ(fromAnsi("a\xFF"
                       "b\xD0"),
              u"a\uFFFDb\uFFFD"_s);
    EXPECT_EQ(toAnsi(QString()), QByteArray());
}

TEST(TextHelpers, StreamToBase64EncodesTheWholeStreamOnOneLine)
{
    QByteArray bytes(100, '\0');
    for (int i = 0; i < bytes.size(); ++i) {
        bytes[i] = char(i * 7);
    }
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
    // The position is left at the end on purpose: the whole stream is still encoded.
    buffer.seek(buffer.size());
    const QString text = StreamToBase64(buffer);
    // 100 bytes make 34 groups of three (the last one padded), each giving four characters: 136.
    EXPECT_EQ(text.size(), 136);
    EXPECT_FALSE(text.contains(u'\n') || text.contains(u'\r'));
    EXPECT_EQ(QByteArray::fromBase64(text.toLatin1()), bytes);

    QBuffer empty;
    empty.open(QIODevice::ReadOnly);
    EXPECT_EQ(StreamToBase64(empty), QString());
    // An unopened device throws, while an open empty one gives an empty string.
    QBuffer closed;
    EXPECT_THROW(StreamToBase64(closed), std::runtime_error);
}

TEST(TextHelpers, VariantToStreamOverwritesFromTheStartWithoutTruncating)
{
    QByteArray held(20, 'x');
    QBuffer buffer(&held);
    ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
    // The position 15 is ignored: writing starts at 0, and the position is 0 again afterwards.
    buffer.seek(15);
    VariantToStream(QByteArray("0123456789"), buffer);
    // Only the first ten bytes change, since the buffer is not truncated.
    EXPECT_EQ(held, QByteArray("0123456789xxxxxxxxxx"));
    EXPECT_EQ(buffer.pos(), 0);

    QByteArray longer(30, 'y');
    // A longer value grows the buffer to its 30 bytes.
    VariantToStream(longer, buffer);
    EXPECT_EQ(held, longer);
    EXPECT_EQ(buffer.pos(), 0);

    QBuffer readOnly(&held);
    readOnly.open(QIODevice::ReadOnly);
    readOnly.seek(3);
    // A write to a read-only device throws, but the device is still rewound to 0.
    EXPECT_THROW(VariantToStream("ab", readOnly), std::runtime_error);
    EXPECT_EQ(readOnly.pos(), 0);
}

TEST(TextHelpers, ParseDateTimeText)
{
    // Accepted forms are a date with optional time, single-digit parts allowed, seconds optional,
    // a date alone meaning midnight, and surrounding spaces trimmed.
    const struct
    {
        QString text;
        QDateTime expected;
    } good[] = {
        {u"2024-03-05 14:07:09"_s, QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9))},
        {u"2024-3-5 4:07"_s, QDateTime(QDate(2024, 3, 5), QTime(4, 7))},
        {u"2024-02-29"_s, QDateTime(QDate(2024, 2, 29), QTime(0, 0))},
        {u" 2023-12-31 23:59:59 "_s, QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59))},
    };
    for (const auto& c : good) {
        EXPECT_EQ(ParseDateTimeText(c.text), c.expected) << c.text.toStdString();
        EXPECT_EQ(ParseDateTimeText(c.text).timeSpec(), Qt::LocalTime);
    }
    // Rejected: empty text, an impossible date, hour 24, slashes, the compact form, an hour
    // without minutes, the ISO 'T', and trailing text.
    for (const QString& bad :
         {u""_s, u"2023-02-29"_s, u"2024-03-05 24:00:00"_s, u"2024/03/05 10:00:00"_s, u"20240305"_s,
          u"2024-03-05 10"_s, u"2024-03-05T10:00:00"_s, u"2024-03-05 10:00:00 x"_s}) {
        EXPECT_THROW(ParseDateTimeText(bad), ConversionError) << bad.toStdString();
    }
}

TEST(TextHelpers, MachineIdentity)
{
    // Eight upper-case hex digits, padded with leading zeros.
    EXPECT_EQ(FormatVolumeSerial(0x1A2B3C4D), u"1A2B3C4D"_s);
    EXPECT_EQ(FormatVolumeSerial(0x000A00FF), u"000A00FF"_s);
    EXPECT_EQ(FormatVolumeSerial(0), u"00000000"_s);

    const QString serial = GetDiskSerial();
    EXPECT_TRUE(QRegularExpression(u"^[0-9A-F]{8}$"_s).match(serial).hasMatch())
        << serial.toStdString();
    // Same format as FormatVolumeSerial, and the same value on every call.
    EXPECT_EQ(GetDiskSerial(), serial);

    const QRegularExpression guid(u"^[0-9A-F]{32}$"_s);
    const QString first = NewGuidText();
    EXPECT_TRUE(guid.match(first).hasMatch()) << first.toStdString();
    // 32 upper-case hex digits with no dashes or braces, and different on each call.
    EXPECT_NE(NewGuidText(), first);
}

} // namespace
