// The smallest Qt WebEngine window that does what the shell does at start: a disk-backed
// profile with its folders beside the executable, one view, one page. The start-up
// benchmark compares the shell against it.
//
//   minimal_webview URL
#include <QApplication>
#include <QScreen>
#include <QWebEngineProfile>
#include <QWebEngineView>

using namespace Qt::StringLiterals;

int main(int argc, char* argv[])
{
    if (argc < 2)
        return 2;
    const QUrl url(QString::fromLocal8Bit(argv[1]));
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    const QString dir = QCoreApplication::applicationDirPath();
    auto* profile = new QWebEngineProfile(u"ShopShell"_s, &app);
    profile->setPersistentStoragePath(dir + u"/UserData"_s);
    profile->setCachePath(dir + u"/cache"_s);
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    profile->setHttpAcceptLanguage(u"zh-CN"_s);
    {
        QWebEngineView view(profile);
        // The same size as the shell's maximised window.
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            view.setGeometry(screen->availableGeometry());
        view.load(url);
        view.showMaximized();
        QApplication::exec();
    }
    delete profile;
    return 0;
}
