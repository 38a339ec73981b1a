#pragma once

#include "common/Settings.h"

#include <QString>

namespace shopshell {

// Section ICSET of a given settings file (set.ini beside the executable in the program, a
// test's own file in tests). One access each, keys in the order the card code uses.
// Reading: IC_ICTYPE, IC_ICRATE, IC_COM, IC_ICPWD; a missing key gives the default field.
ICSettings readIcSettingsFrom(const QString& file, const ICSettings& defaults);
// Writing: IC_COM, IC_ICRATE, IC_ICPWD, IC_ICTYPE. Throws ProfileError when refused.
void writeIcSettingsTo(const QString& file, const ICSettings& values);

} // namespace shopshell
