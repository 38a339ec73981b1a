// The downloads panel on its own: hidden and 0 pixels wide until a download runs, placed
// centred at the top of whatever window holds it, with the controls the window's tests find.
#include "shell/DownloadPanel.h"
#include "FakeDialogs.h"
#include "shell/WindowControls.h"

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace shopshell;

class DownloadPanelTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void idleUntilADownloadRuns()
    {
        test::FakeDialogs dialogs;
        QWidget window;
        window.resize(1000, 700);
        QStringList statuses;
        QList<bool> pageEnabled;
        auto* panel =
            new DownloadPanel({.dialogs = dialogs,
                               .saveDialog = nullptr,
                               .downloadLocation = {},
                               .showStatus = [&](const QString& text) { statuses << text; },
                               .setPageEnabled = [&](bool on) { pageEnabled << on; },
                               .guard = [](const std::function<void()>& work) { work(); }},
                              &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.findChild<DownloadPanel*>(u"P_DownInfo"_s), panel);
        QVERIFY(!panel->isVisible());
        QCOMPARE(panel->width(), 0);
        QVERIFY(!panel->running());
        QCOMPARE(panel->findChild<QPushButton*>(u"RzBitBtn3"_s)->text(), u"取消"_s);
        QVERIFY(panel->findChild<QLabel*>(u"LB_PATH"_s));
        QVERIFY(panel->findChild<QLabel*>(u"LB_DOWN"_s));
        // "取消" with nothing running cancels nothing and says nothing.
        panel->RzBitBtn3->click();
        QVERIFY(statuses.isEmpty());
        QVERIFY(pageEnabled.isEmpty());
        QVERIFY(dialogs.shown.isEmpty());
        for (int width : {1000, 700, 421}) {
            panel->place(width);
            QCOMPARE(panel->pos(), downInfoPos(width));
        }
        panel->setRunning(true);
        QVERIFY(panel->running());
    }
};

QTEST_MAIN(DownloadPanelTest)
#include "DownloadPanelTest.moc"
