#pragma once

#include <QString>

namespace shopshell {

// Reads the card number for a page: `defaultCardType` is "0" (contact), "1" (M1) or ""
// and applies when set.ini names no card type. Gives "" when no card was read. Safe to
// call off the main thread.
QString ReadCardNo(const QString& defaultCardType);

} // namespace shopshell
