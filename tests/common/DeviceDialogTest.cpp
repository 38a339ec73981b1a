// The device windows' common frame: Escape leaves the window open; every way of closing it
// lets its device go once, before the window goes, and gives the result it was closed with.
#include "common/DeviceDialog.h"

#include <QMetaObject>
#include <QtTest>

#include <functional>

using namespace shopshell;

namespace {

// A device window that counts how often it was asked to let its device go, and whether
// the window was still open then.
class CountingWindow : public DeviceDialog
{
public:
    CountingWindow() { setFixedFrame(320, 200); }

    int closings = 0;
    bool openWhileClosing = false;
    bool sawClosingStarted = false;

    bool started() const { return closingStarted(); }

protected:
    void closing() override
    {
        ++closings;
        openWhileClosing = isVisible();
        sawClosingStarted = closingStarted();
    }
};

} // namespace

using CloseWay = std::function<void(CountingWindow&)>;
Q_DECLARE_METATYPE(CloseWay)

class DeviceDialogTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void escapeLeavesTheWindowOpen()
    {
        CountingWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // A dialog handles Escape in its key handler, at once: nothing comes later.
        QTest::keyClick(&w, Qt::Key_Escape);
        QVERIFY(w.isVisible());
        QCOMPARE(w.closings, 0);
        // The close box still closes it, as the first close.
        w.close();
        QTRY_VERIFY(!w.isVisible());
        QCOMPARE(w.closings, 1);
        QCOMPARE(w.result(), int(QDialog::Rejected));
    }

    void everyWayOfClosingLetsTheDeviceGoOnce_data()
    {
        QTest::addColumn<CloseWay>("way");
        QTest::addColumn<int>("result");
        QTest::newRow("close box")
            << CloseWay([](CountingWindow& w) { w.close(); }) << int(QDialog::Rejected);
        QTest::newRow("a result") << CloseWay([](CountingWindow& w) { w.done(1); }) << 1;
        QTest::newRow("accept") << CloseWay([](CountingWindow& w) { w.accept(); })
                                << int(QDialog::Accepted);
        QTest::newRow("posted close request") << CloseWay([](CountingWindow& w) {
            QMetaObject::invokeMethod(&w, &QDialog::reject, Qt::QueuedConnection);
        }) << int(QDialog::Rejected);
    }

    void everyWayOfClosingLetsTheDeviceGoOnce()
    {
        QFETCH(CloseWay, way);
        QFETCH(int, result);
        CountingWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(!w.started());
        way(w);
        QTRY_VERIFY(!w.isVisible());
        QCOMPARE(w.closings, 1);
        QVERIFY(w.openWhileClosing);
        QVERIFY(w.sawClosingStarted);
        QCOMPARE(w.result(), result);
        // Closed again (a second request that was already on its way): nothing more to let go.
        w.done(QDialog::Rejected);
        w.close();
        QCOMPARE(w.closings, 1);
    }

    void aModalRunEndsWithTheResult()
    {
        CountingWindow w;
        QMetaObject::invokeMethod(
            &w, [&w] { w.done(7); }, Qt::QueuedConnection);
        QCOMPARE(w.exec(), 7);
        QCOMPARE(w.closings, 1);
    }

    void theFrameIsFixedWithOnlyTheCloseBox()
    {
        CountingWindow w;
        QCOMPARE(w.minimumSize(), QSize(320, 200));
        QCOMPARE(w.maximumSize(), QSize(320, 200));
        QVERIFY(w.windowFlags().testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!w.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!w.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    }
};

QTEST_MAIN(DeviceDialogTest)
#include "DeviceDialogTest.moc"
