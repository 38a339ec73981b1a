#pragma once

#include <QColor>

// The punch clock's colours for a good and a bad outcome, shared by the files of its window.
namespace shopshell::punchclock {

inline const QColor kGreen(0x00, 0x80, 0x00);
inline const QColor kRed(0xFF, 0x00, 0x00);

} // namespace shopshell::punchclock
