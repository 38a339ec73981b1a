#pragma once

#include <QStringList>

class QCoreApplication;

namespace shopshell {

// The catalogs of the texts Qt and the engine draw themselves (the buttons of message boxes,
// the save dialog, the page's context menu, the camera's errors), loaded in Simplified
// Chinese.
inline const QStringList kChineseCatalogs{QStringLiteral("qtbase_zh_CN"),
                                          QStringLiteral("qtwebengine_zh_CN"),
                                          QStringLiteral("qtmultimedia_zh_CN")};

// Installs the Simplified Chinese translations of Qt and the engine into `app`, from Qt's
// translations folder. Returns the catalogs that could not be loaded; their texts stay in
// English, nothing else changes.
QStringList installChineseTranslations(QCoreApplication& app);

// Makes Simplified Chinese (China) the locale of everything Qt formats, whatever the
// machine's own locale: the default locale and the system locale Qt's widgets read (the
// file dialog's dates and sizes). Called once, before the application object and any locale exist.
// The C library's locale and the process environment stay as they were.
void useChineseLocale();

} // namespace shopshell
