#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace shopshell {

// A one-bit picture as a receipt printer takes it: rows from the top, each row
// `bytesPerRow()` bytes, the leftmost dot in the highest bit, 1 a black dot.
struct MonoBitmap
{
    int width = 0;  // dots
    int height = 0; // rows
    QByteArray bits;

    int bytesPerRow() const { return (width + 7) / 8; }
    bool dot(int x, int y) const
    {
        const auto byte = static_cast<unsigned char>(bits[y * bytesPerRow() + x / 8]);
        return (byte & (0x80 >> (x % 8))) != 0;
    }
};

// How receipts go to a printer without a driver ([PRINT] of set.ini).
struct EscPosSettings
{
    int dots = 576;           // DOTS: dots across the paper (576 on 80 mm rolls, 384 on 58 mm)
    int band = 256;           // BAND: most rows in one raster image
    int feedLines = 0;        // FEED: extra lines fed before the cut
    bool cut = true;          // CUT: partial cut at the end of each receipt
    bool drawerAfter = false; // DRAWERAFTER: the drawer pulse after each receipt
};

// Reads the ESC/POS settings with `read(key)` (the value of [PRINT] KEY, "" when missing).
// A value that is missing or out of range keeps its default: DOTS 8 to 4096, BAND 1 to
// 4095, FEED 0 to 255, CUT and DRAWERAFTER 0 or 1.
EscPosSettings ReadEscPosSettings(const std::function<QString(const QString& key)>& read);

// The queue names of [PRINT] ESCPOS (comma-separated, blanks around names dropped).
QStringList EscPosQueueNames(const QString& setting);

// ESC p 0 60 255: pulse on drawer pin 2, 120 ms on, 510 ms off.
inline const QByteArray kCashDrawerPulse = QByteArray::fromHex("1b70003cff");
// ESC @: the printer's defaults, at the start of every receipt.
inline const QByteArray kEscPosReset = QByteArray::fromHex("1b40");
// GS V 66 0: feed to the cutter, partial cut.
inline const QByteArray kEscPosCut = QByteArray::fromHex("1d564200");

// One receipt as ESC/POS: ESC @, the picture as GS v 0 raster images of at most
// `settings.band` rows each, ESC d with the extra feed lines when there are any, the partial
// cut GS V 66 0 (which feeds to the cutter itself) unless switched off, and, when asked
// for, the drawer pulse.
QByteArray EscPosReceipt(const MonoBitmap& picture, const EscPosSettings& settings);

} // namespace shopshell
