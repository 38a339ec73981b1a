#pragma once

#include <QStringList>

class QCoreApplication;

namespace shopshell {

// The catalogs of the texts Qt and the engine draw themselves (the buttons of message boxes,
// the save dialog, the page's context menu), loaded in Simplified Chinese.
inline const QStringList kChineseCatalogs{QStringLiteral("qtbase_zh_CN"),
                                          QStringLiteral("qtwebengine_zh_CN")};

// Installs the Simplified Chinese translations of Qt and the engine into `app`, from Qt's
// translations folder. Returns the catalogs that could not be loaded; their texts stay in
// English, nothing else changes.
QStringList installChineseTranslations(QCoreApplication& app);

} // namespace shopshell
