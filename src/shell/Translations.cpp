#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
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

void useChineseLocale()
{
    // Qt reads the system locale from the environment once, the first time any locale is
    // made. The Chinese one is named for that moment only and the environment is then put
    // back, so the C library (set up by the application object) keeps the machine's locale.
    struct Saved
    {
        const char* name;
        bool set;
        QByteArray value;
    };
    Saved saved[] = {{"LC_ALL", false, {}}, {"LANGUAGE", false, {}}};
    for (Saved& s : saved) {
        s.set = qEnvironmentVariableIsSet(s.name);
        s.value = qgetenv(s.name);
    }
    qputenv("LC_ALL", "zh_CN.UTF-8");
    qputenv("LANGUAGE", "zh_CN");
    (void)QLocale::system();
    for (const Saved& s : saved) {
        if (s.set)
            qputenv(s.name, s.value);
        else
            qunsetenv(s.name);
    }
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
}

} // namespace shopshell
