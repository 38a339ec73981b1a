/*
 * Turns the [PRINT] settings into EscPosSettings and a one-bit picture into the bytes of one
 * ESC/POS receipt. ReadEscPosSettings reads each key through the caller's callback, and readNumber
 * keeps the default for anything unusable. EscPosReceipt then cuts the picture into bands of rows.
 * Each band becomes a GS v 0 raster image, followed by the optional feed, the cut and the drawer
 * pulse.
 */
#include "EscPos.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace shopshell {

namespace {

// Text that is not a whole number ("", "12.5", "abc") or lies outside lowest..highest gives the
// fallback. For example, DOTS "5000" keeps 576.
int readNumber(const QString& text, int fallback, int lowest, int highest)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok && value >= lowest && value <= highest ? value : fallback;
}

// Low byte first, as GS v 0 takes its sizes. For example, 72 bytes per row (576 dots) becomes 0x48
// 0x00.
void appendWord(QByteArray& out, int value)
{
    out.append(char(value & 0xff));
    out.append(char((value >> 8) & 0xff));
}

} // namespace

EscPosSettings ReadEscPosSettings(const std::function<QString(const QString& key)>& read)
{
    EscPosSettings settings;
    settings.dots = readNumber(read(u"DOTS"_s), settings.dots, 8, 4096);
    settings.band = readNumber(read(u"BAND"_s), settings.band, 1, 4095);
    settings.feedLines = readNumber(read(u"FEED"_s), settings.feedLines, 0, 255);
    // The fallbacks here are the literals 1 and 0. So CUT "2" still cuts, and DRAWERAFTER "2"
    // sends no pulse.
    settings.cut = readNumber(read(u"CUT"_s), 1, 0, 1) == 1;
    settings.drawerAfter = readNumber(read(u"DRAWERAFTER"_s), 0, 0, 1) == 1;
    return settings;
}

QStringList EscPosQueueNames(const QString& setting)
{
    QStringList names;
    for (const QString& part : setting.split(u',')) {
        const QString name = part.trimmed();
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}

QByteArray EscPosReceipt(const MonoBitmap& picture, const EscPosSettings& settings)
{
    QByteArray out = kEscPosReset;
    const int bytesPerRow = picture.bytesPerRow();
    // Stops a hand-built settings with band 0 from making a loop that never advances.
    const int band = std::max(1, settings.band);
    for (int top = 0; top < picture.height; top += band) {
        // The last band may be short: 600 rows with band 256 give images of 256, 256 and 88 rows.
        const int rows = std::min(band, picture.height - top);
        out.append("\x1d\x76\x30\x00", 4); // GS v 0, normal size
        appendWord(out, bytesPerRow);
        appendWord(out, rows);
        // Relies on bits holding bytesPerRow × height bytes, laid out as MonoBitmap describes.
        out.append(picture.bits.constData() + qsizetype(top) * bytesPerRow,
                   qsizetype(rows) * bytesPerRow);
    }
    if (settings.feedLines > 0) {
        out.append("\x1b\x64", 2); // ESC d n: print and feed n lines
        out.append(char(settings.feedLines));
    }
    if (settings.cut)
        out.append(kEscPosCut);
    if (settings.drawerAfter)
        out.append(kCashDrawerPulse);
    return out;
}

} // namespace shopshell
