#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace shopshell {

QStringList installChineseTranslations(QCoreApplication& app)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    QStringList missing;
    for (const QString& catalog : kChineseCatalogs) {
        auto* translator = new QTranslator(&app);
        if (translator->load(catalog, folder) && QCoreApplication::installTranslator(translator))
            continue;
        delete translator;
        missing.append(catalog);
    }
    return missing;
}

} // namespace shopshell
