// The "设备检测" window and the diagnostics export: a progress bar that ends full, one line
// per check, red with what to do for a failure, grey "未配置" for what the settings do not
// select; the export writes the zip and says where.
#include "check/DeviceCheckWindow.h"
#include "FakeDialogs.h"
#include "common/Profile.h"

#include <QFile>
#include <QListWidget>
#include <QProgressBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace shopshell;

class DeviceCheckWindowTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    check::Options options()
    {
        const QString ini = m_dir.filePath(u"set.ini"_s);
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        const quint16 port = s.serverPort();
        s.close();
        // Every server on loopback (nothing outside is ever asked): the API where nothing
        // listens, the others on a port that refuses as well.
        for (const QString& key : {u"WEB1"_s, u"WEB2"_s, u"API_TLS"_s, u"IMG"_s, u"DOWN"_s})
            profile::write(ini, u"HOSTS"_s, key, u"http://127.0.0.1:%1/"_s.arg(port));
        profile::write(ini, u"HOSTS"_s, u"API"_s, u"http://localhost:%1"_s.arg(port));
        profile::write(ini, u"DEVICES"_s, u"CAMERA"_s, u"none"_s);
        // The simulated reader libraries beside the test (no card service is asked).
        profile::write(ini, u"DEVICES"_s, u"CARDS"_s, u"vendor"_s);
        check::Options o;
        o.dataFolder = m_dir.path();
        o.settingsFiles = {ini};
        o.engineVersion = u"102.0.0.0"_s;
        return o;
    }

private Q_SLOTS:
    void showsOneColouredLinePerCheck()
    {
        DeviceCheckWindow window(options());
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(!window.report().lines.isEmpty() && !window.running(), 60000);
        QCOMPARE(window.windowTitle(), u"设备检测"_s);
        QCOMPARE(window.progress()->value(), window.progress()->maximum());
        QCOMPARE(window.lines()->count(), window.report().lines.size());
        bool red = false;
        bool grey = false;
        for (int i = 0; i < window.lines()->count(); ++i) {
            const QListWidgetItem* item = window.lines()->item(i);
            const auto status = check::Status(item->data(Qt::UserRole).toInt());
            if (status == check::Status::Fail && item->text().contains(u"服务器 API"_s)) {
                red = true;
                QCOMPARE(item->foreground().color(), QColor(0xc6, 0x28, 0x28));
                QVERIFY(item->text().contains(u"处理办法："_s));
            }
            if (status == check::Status::NotConfigured && item->text().contains(u"摄像头"_s)) {
                grey = true;
                QVERIFY(item->text().contains(u"未配置"_s));
            }
        }
        QVERIFY(red);
        QVERIFY(grey);
        window.close();
        QVERIFY(!window.isVisible());
    }

    // Each probe's lines show as it ends while another still runs (a server that takes the
    // connection and never answers), from the event loop the window runs in: no loop nested
    // in it. Closing the window ends the check at once, the held probe reported as not ended.
    void showsEachProbeAsItEndsAndClosesAtOnce()
    {
        QTcpServer held;
        QVERIFY(held.listen(QHostAddress::LocalHost, 0));
        check::Options o = options();
        profile::write(o.settingsFiles.constFirst(), u"HOSTS"_s, u"API"_s,
                       u"http://127.0.0.1:%1/"_s.arg(held.serverPort()));
        o.probeTimeout = std::chrono::seconds(60);
        DeviceCheckWindow window(o);
        QList<int> loopLevels; // of the window's thread as each probe's lines showed
        connect(window.progress(), &QProgressBar::valueChanged, this,
                [&loopLevels] { loopLevels.append(QThread::currentThread()->loopLevel()); });
        const auto apiShown = [&window] {
            for (int i = 0; i < window.lines()->count(); ++i)
                if (window.lines()->item(i)->text().contains(u"服务器 API"_s))
                    return true;
            return false;
        };
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(
            window.running() && held.hasPendingConnections() && window.lines()->count() > 0, 30000);
        QVERIFY(!loopLevels.isEmpty());
        QCOMPARE(*std::max_element(loopLevels.cbegin(), loopLevels.cend()), 0);
        const bool heldShown = apiShown(); // the server's own time limit may have passed
        window.close();
        QVERIFY(!window.running());
        QVERIFY(!window.isVisible());
        QCOMPARE(window.report().lines.isEmpty(), false);
        if (!heldShown) {
            bool reported = false;
            for (const check::Line& line : window.report().lines)
                if (line.title == u"服务器 API"_s)
                    reported = line.detail == u"检测在 60 秒内没有结束"_s;
            QVERIFY(reported);
        }
    }

    void exportWritesTheZipAndSaysWhere()
    {
        test::FakeDialogs dialogs;
        const QString zip = m_dir.filePath(u"out/shopshell-诊断-test.zip"_s);
        const QString written = runDiagnosticsExport(options(), dialogs, nullptr, zip);
        QCOMPARE(written, zip);
        QVERIFY(QFile::exists(zip));
        QCOMPARE(dialogs.shown.size(), 1);
        QVERIFY(dialogs.shown[0].text.contains(zip));
        QVERIFY(dialogs.shown[0].text.contains(u"诊断信息已保存"_s));
    }
};

QTEST_MAIN(DeviceCheckWindowTest)
#include "DeviceCheckWindowTest.moc"
