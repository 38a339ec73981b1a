#pragma once

#include <QString>

namespace shopshell {

// Path of set.ini beside the executable.
QString settingsFile();

// One value of section SYSTEM of set.ini (default empty), one access each.
QString ReadSysIni(const QString& key);
void WriteSysIni(const QString& key, const QString& value);

} // namespace shopshell
