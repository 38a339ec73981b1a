// Start-up checks, time stamps, script literals, the application-wide error display and the
// rules of the window controls (zoom, panels, keys, pop-ups, download names), without the
// browser engine.
#include "FakeDialogs.h"
#include "shell/MiniBrowserFrm.h"
#include "shell/Platform.h"
#include "shell/ShellApplication.h"
#include "shell/SingleInstance.h"
#include "shell/Startup.h"
#include "shell/WindowControls.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace shopshell;
using namespace Qt::StringLiterals;
using test::FakeDialogs;

namespace {

// A folder below `base` whose path takes exactly `bytes` bytes (made, with its parents).
QString folderOfLength(const QString& base, int bytes)
{
    // Builds the path one folder at a time so that every folder name stays short, whatever total
    // is asked for. The names are made of ASCII 'h', so characters and bytes count the same. For
    // example, with a 20-byte base and 200 bytes wanted: rest is 180, a 61-byte folder brings it
    // to 119, another to 58, and the last folder is '/' plus 57 letters, which makes exactly 200.
    QString path = base;
    qsizetype rest = bytes - QFile::encodeName(base).size();
    // Each pass adds '/' plus 60 letters, which is 61 bytes. The loop stops while more than one
    // byte is still left for the last folder.
    for (; rest > 100; rest -= 61)
        path += u'/' + QString(60, u'h');
    // The separator takes one byte of what is left, so the last folder name has rest - 1 letters.
    path += u'/' + QString(rest - 1, u'h');
    QDir().mkpath(path);
    return path;
}

// Stands in for the machine behind the start-up checks. It hands back whatever the public fields
// are set to, and it records each free-space query and each display change so a test can check
// exactly which calls were made.
class FakePlatform final : public IPlatform
{
public:
    // Default free space, set above the 50,000,000-byte limit that diskCheck shows, so the disk
    // check passes unless a test lowers it.
    qint64 freeBytes = 100'000'000;
    // Default width of 1920, which is at or above 1366, so the screen question is not asked unless
    // a test narrows it.
    int width = 1920;
    // Returned as the volume name for any path. It must match the "(/srv)" inside kDiskMessage.
    QString volume = u"/srv"_s;
    // One entry per changeDisplayMode call, in order, so a test can tell between no change and a
    // change to 1366x768.
    QList<QSize> modeChanges;
    QStringList queriedPaths;

    // Records the path before answering, so diskCheck can confirm the check asks about the
    // program's own folder, and asks only once.
    qint64 freeBytesAvailable(const QString& path) override
    {
        queriedPaths.append(path);
        return freeBytes;
    }
    QString volumeName(const QString&) override { return volume; }
    int screenWidth() override { return width; }
    void changeDisplayMode(int w, int h) override { modeChanges.append(QSize(w, h)); }
    // Always true, so no start-up outcome in these tests depends on the engine files.
    bool engineFilesPresent() override { return true; }
};

// An object whose event handler fails, as a window's handler might.
class FailingObject : public QObject
{
public:
    // Throws out of event handling for every User event and passes all other events on normally.
    // This lets the application's error catching be tested without a real window.
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error("读卡失败: 设备未连接");
        return QObject::event(e);
    }
};

// The exact text expected when space is short. The volume name from FakePlatform ends up inside
// the parentheses.
const QString kDiskMessage = u"您的硬盘(/srv)空间不足,软件无法使用,请清理硬盘释放更多空间。"_s;
const QString kScreenQuestion = u"您的屏幕分辨率过低，是否要自动调整？"_s;

} // namespace

class ShellLogicTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void diskCheck_data()
    {
        // Free space as the platform reports it. A negative value stands for a failed query.
        QTest::addColumn<qint64>("freeBytes");
        QTest::addColumn<bool>("starts");
        QTest::newRow("one byte short") << qint64(49'999'999) << false;
        // The boundary: 50,000,000 bytes is enough, and one byte fewer is not.
        QTest::newRow("exactly enough") << qint64(50'000'000) << true;
        QTest::newRow("plenty") << qint64(5'000'000'000) << true;
        // A failed query (-1) counts as too little space rather than as an unknown amount.
        QTest::newRow("query failed") << qint64(-1) << false;
        QTest::newRow("full") << qint64(0) << false;
    }
    void diskCheck()
    {
        QFETCH(qint64, freeBytes);
        QFETCH(bool, starts);
        FakePlatform platform;
        platform.freeBytes = freeBytes;
        FakeDialogs dialogs;
        // Returns false only when the start should stop. This test expects that for the
        // short-space rows.
        QCOMPARE(runStartupChecks(platform, dialogs, u"/srv/shop"_s), starts);
        // The free-space query is made once, on the path passed in, and not on some other folder.
        QCOMPARE(platform.queriedPaths, QStringList{u"/srv/shop"_s});
        if (starts) {
            QVERIFY(dialogs.shown.isEmpty());
        } else {
            // The message, and nothing after it: no screen question.
            QCOMPARE(dialogs.shown.size(), 1);
            QCOMPARE(dialogs.shown[0].kind, FakeDialogs::Shown::Information);
            QCOMPARE(dialogs.shown[0].text, kDiskMessage);
            QCOMPARE(dialogs.shown[0].caption, u"提示"_s);
        }
    }

    void screenCheck_data()
    {
        // Rows with widths below 1366 ask the question; 1365 is the last width that asks, and 1366
        // is the first that does not.
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("agree");
        QTest::addColumn<bool>("changed");
        QTest::newRow("1280, cancel") << 1280 << true << false << false;
        QTest::newRow("1280, ok") << 1280 << true << true << true;
        QTest::newRow("1365, ok") << 1365 << true << true << true;
        QTest::newRow("1366") << 1366 << false << true << false;
        QTest::newRow("1920") << 1920 << false << true << false;
    }
    void screenCheck()
    {
        QFETCH(int, width);
        QFETCH(bool, asked);
        QFETCH(bool, agree);
        QFETCH(bool, changed);
        FakePlatform platform;
        platform.width = width;
        FakeDialogs dialogs;
        // Queues one answer for the single question. Rows where no question is asked never use it.
        dialogs.nextAnswers = {agree ? IDialogs::Answer::Ok : IDialogs::Answer::Cancel};
        // Start-up goes on in every case.
        QVERIFY(runStartupChecks(platform, dialogs, u"/srv/shop"_s));
        QCOMPARE(dialogs.shown.size(), asked ? 1 : 0);
        if (asked) {
            QCOMPARE(dialogs.shown[0].kind, FakeDialogs::Shown::Question);
            QCOMPARE(dialogs.shown[0].text, kScreenQuestion);
            QCOMPARE(dialogs.shown[0].caption, u"确认"_s);
        }
        // Agreeing sets exactly one mode, 1366x768. Cancelling or not being asked leaves the
        // display alone.
        QCOMPARE(platform.modeChanges, changed ? QList<QSize>{QSize(1366, 768)} : QList<QSize>{});
    }

    void realPlatformAnswers()
    {
        // The real queries work on this machine's own folder, and a path on no volume
        // counts as a failed query.
        IPlatform& platform = systemPlatform();
        // Runs against the real system, so it depends on the folder the test runs from being on a
        // mounted volume with free space.
        QVERIFY(platform.freeBytesAvailable(QCoreApplication::applicationDirPath()) > 0);
        QVERIFY(!platform.volumeName(QCoreApplication::applicationDirPath()).isEmpty());
        // A path that does not exist does not throw or report zero; it reports -1, the same value
        // diskCheck treats as failed.
        QCOMPARE(platform.freeBytesAvailable(u"/no/such/folder/anywhere"_s), qint64(-1));
    }

    void timeStamps_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("stamp");
        // The date parts are zero-padded, the hour, minute and second are not, and the
        // milliseconds take three digits. Here 9:07:03.045 gives "9", "7", "3", "045", so the
        // stamp is 20240305 followed by 973045.
        QTest::newRow("morning") << QDateTime(QDate(2024, 3, 5), QTime(9, 7, 3, 45))
                                 << u"20240305973045"_s;
        QTest::newRow("midnight") << QDateTime(QDate(2025, 1, 1), QTime(0, 0, 0, 0))
                                  << u"20250101000000"_s;
        QTest::newRow("two digits")
            << QDateTime(QDate(2024, 12, 31), QTime(23, 59, 58, 999)) << u"20241231235958999"_s;
        // 10:05:30.007 gives "10", "5", "30", "007". The stamps therefore vary in length and
        // cannot be split back into fields.
        QTest::newRow("mixed") << QDateTime(QDate(2026, 10, 9), QTime(10, 5, 30, 7))
                               << u"2026100910530007"_s;
    }
    void timeStamps()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, stamp);
        QCOMPARE(timeStamp(time), stamp);
    }

    void scriptLiterals_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("literal");
        // Every result is wrapped in double quotes, so it can be placed into script text as a
        // single expression.
        QTest::newRow("plain") << u"abc123"_s << u"\"abc123\""_s;
        // The double quote is escaped and the single quote is left as it is, since only a double
        // quote can end the literal.
        QTest::newRow("quotes") << u"a\"b'c"_s << u"\"a\\\"b'c\""_s;
        // Text that tries to close the string and run code stays inside it, because its quote is
        // escaped.
        QTest::newRow("breakout") << u"\");alert(1);//"_s << u"\"\\\");alert(1);//\""_s;
        QTest::newRow("backslash") << u"a\\"_s << u"\"a\\\\\""_s;
        // \n, \r and U+2028 come out as escape sequences. A raw line break, including U+2028,
        // would end the string in older JavaScript.
        QTest::newRow("lines") << u"a\nb\rc\u2028d"_s << u"\"a\\nb\\rc\\u2028d\""_s;
        QTest::newRow("script tag") << u"</script>"_s << u"\"\\u003c/script>\""_s;
        // Characters outside ASCII are kept as they are, not escaped.
        QTest::newRow("chinese") << u"令牌"_s << u"\"令牌\""_s;
    }
    void scriptLiterals()
    {
        QFETCH(QString, text);
        QFETCH(QString, literal);
        QCOMPARE(jsStringLiteral(text), literal);
    }

    void errorNoticeNamesThePicturesType()
    {
        // The byte count of 8 is given explicitly so that the embedded zero byte is kept.
        const QByteArray gif("GIF89a\x01\x00", 8);
        // With picture bytes, the script puts them inline as a base64 data address, with a type
        // taken from the bytes.
        const QString withPicture = loadErrorScript(&gif);
        QVERIFY(withPicture.contains(u"src=\"data:image/gif;base64,R0lGODlhAQA=\""_s));
        QVERIFY(withPicture.startsWith(u"document.body.innerHTML='<br/><br/><br/><br/>"_s));
        // A null pointer means no picture, and the script shows the text notice instead.
        const QString text = loadErrorScript(nullptr);
        QVERIFY(text.contains(u"color:#ec0505\">请检查网络是否畅通？</p>'"_s));
    }

    void uncaughtErrorsAreShownAndTheProgramGoesOn()
    {
        // Assumes main created a ShellApplication, since this cast is not checked.
        auto* app = static_cast<ShellApplication*>(QCoreApplication::instance());
        FakeDialogs dialogs;
        // Errors caught during event handling go to these dialogs for the length of the test.
        app->setErrorDialogs(&dialogs);
        FailingObject failing;
        // Two failing events are posted to show that the first error does not stop the event loop.
        // Both must be shown.
        QCoreApplication::postEvent(&failing, new QEvent(QEvent::User));
        QCoreApplication::postEvent(&failing, new QEvent(QEvent::User));
        bool later = false;
        // Queued after the two failures, so it only runs if the loop survived both.
        QTimer::singleShot(0, &failing, [&later] { later = true; });
        QTRY_VERIFY(later);
        // Unhooked before dialogs goes out of scope, so later errors do not reach a dialog object
        // that no longer exists.
        app->setErrorDialogs(nullptr);
        QCOMPARE(dialogs.shown.size(), 2);
        QCOMPARE(dialogs.shown[0].kind, FakeDialogs::Shown::Error);
        // The shown text is the exception's what() text, not a general message.
        QCOMPARE(dialogs.shown[0].text, u"读卡失败: 设备未连接"_s);
    }

    void zoomTable()
    {
        const int expected[] = {100, 110, 125, 150, 175, 200};
        // Positions 6 to 11 map in order to 100, 110, 125, 150, 175 and 200 percent.
        for (int position = 6; position <= 11; ++position)
            QCOMPARE(zoomPercentForPosition(position), expected[position - 6]);
        // Positions outside 6 to 11 give 0, not the nearest value.
        QCOMPARE(zoomPercentForPosition(5), 0);
        QCOMPARE(zoomPercentForPosition(12), 0);
        QCOMPARE(zoomButtonCaption(125), u"显示125%"_s);
    }

    // The position a stored ZOOM gives, and whether it is one the program writes (anything
    // else is said at start).
    void restoredZoom_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("position");
        QTest::addColumn<bool>("known");
        // A missing value falls back to position 6 (100%) and does not count as unknown.
        QTest::newRow("missing") << QString() << 6 << true;
        QTest::newRow("6") << u"6"_s << 6 << true;
        QTest::newRow("8") << u"8"_s << 8 << true;
        QTest::newRow("11") << u"11"_s << 11 << true;
        // Blanks around the number are trimmed before it is read.
        QTest::newRow("blanks") << u" 10 "_s << 10 << true;
        // Below the range, the value falls back to 6.
        QTest::newRow("below") << u"0"_s << 6 << false;
        QTest::newRow("negative") << u"-9"_s << 6 << false;
        // Above the range, the value is pulled down to 11, not reset to 6. Both cases still count
        // as unknown.
        QTest::newRow("above") << u"12"_s << 11 << false;
        // A number too large to read is treated as unreadable and falls back to 6, not to 11.
        QTest::newRow("huge") << u"99999999999"_s << 6 << false;
        QTest::newRow("text") << u"8x"_s << 6 << false;
        // A fraction is not a position, so "7.5" falls back to 6.
        QTest::newRow("fraction") << u"7.5"_s << 6 << false;
    }
    void restoredZoom()
    {
        QFETCH(QString, stored);
        QFETCH(int, position);
        QFETCH(bool, known);
        QCOMPARE(restoredZoomPosition(stored), position);
        QCOMPARE(isZoomPosition(stored), known);
    }

    // An unknown card backend is said once, with the value and the backend used instead; a
    // known, empty or missing one says nothing.
    void unknownCardBackendIsSaid_data()
    {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("message");
        const QString unknown =
            u"设置文件中的 [DEVICES] CARDS=%1 无法识别（应为 vendor 或 pcsc），读卡器按系统读卡服务（pcsc）使用。"_s;
        QTest::newRow("no file") << QString() << QString();
        QTest::newRow("no key") << u"[DEVICES]\nCAMERA=none\n"_s << QString();
        // An empty value counts the same as a missing key and produces no message.
        QTest::newRow("empty") << u"[DEVICES]\nCARDS=\n"_s << QString();
        QTest::newRow("vendor") << u"[DEVICES]\nCARDS=vendor\n"_s << QString();
        // The section, the key and the value are matched without regard to case, and the value is
        // trimmed.
        QTest::newRow("PCSC, blanks") << u"[devices]\ncards = PCSC \n"_s << QString();
        QTest::newRow("usb") << u"[DEVICES]\nCARDS=usb\n"_s << unknown.arg(u"usb"_s);
        QTest::newRow("misspelt") << u"[DEVICES]\nCARDS=pcsc-lite\n"_s
                                  << unknown.arg(u"pcsc-lite"_s);
    }
    void unknownCardBackendIsSaid()
    {
        QFETCH(QString, ini);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString file = dir.filePath(u"set.ini"_s);
        // A null string means no file is written at all. This is a different case from a file that
        // is empty.
        if (!ini.isNull()) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(ini.toUtf8());
        }
        FakeDialogs dialogs;
        // Shows at most one message, as an error with the caption the message rows expect.
        reportUnknownCardBackend(dialogs, file);
        if (message.isEmpty()) {
            QVERIFY(dialogs.shown.isEmpty());
            return;
        }
        QCOMPARE(dialogs.shown.size(), 1);
        QCOMPARE(dialogs.shown[0].kind, FakeDialogs::Shown::Error);
        QCOMPARE(dialogs.shown[0].text, message);
        QCOMPARE(dialogs.shown[0].caption, u"提示"_s);
    }

    void panelPlaces_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("downLeft");
        // The left edge is width / 2 - 210, with an exact half rounded to the even neighbour. 1084
        // gives 332.
        QTest::newRow("even") << 1084 << 332;
        // 1085 / 2 - 210 is 332.5, which rounds to the even 332.
        QTest::newRow("odd, half to even below") << 1085 << 332;
        // 1087 / 2 - 210 is 333.5, which rounds to the even 334.
        QTest::newRow("odd, half to even above") << 1087 << 334;
        // There is no lower limit. A narrow window puts the panel partly off-screen to the left,
        // at -60.
        QTest::newRow("narrow") << 300 << -60;
    }
    void panelPlaces()
    {
        QFETCH(int, width);
        QFETCH(int, downLeft);
        QCOMPARE(downInfoPos(width), QPoint(downLeft, 0));
        // The zoom panel sits 265 + 25 from the right edge and 86 + 65 from the bottom edge,
        // whatever the size.
        QCOMPARE(zoomPanelPos(QSize(width, 715)), QPoint(width - 265 - 25, 715 - 86 - 65));
    }

    void keys_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("action");
        const int keep = int(KeyAction::KeepFromPage);
        const int pass = int(KeyAction::PassToPage);
        const int tools = int(KeyAction::ToggleDevTools);
        const int down = QEvent::KeyPress;
        const int ctrlShift = int(Qt::ControlModifier | Qt::ShiftModifier);
        // F1, F4, F5 and F11 are kept from the page, whatever modifiers are held.
        QTest::newRow("F1") << down << int(Qt::Key_F1) << 0 << keep;
        QTest::newRow("F4") << down << int(Qt::Key_F4) << 0 << keep;
        QTest::newRow("F5") << down << int(Qt::Key_F5) << 0 << keep;
        QTest::newRow("Ctrl+F5") << down << int(Qt::Key_F5) << int(Qt::ControlModifier) << keep;
        QTest::newRow("F11") << down << int(Qt::Key_F11) << 0 << keep;
        // F12 reaches the page unless both Ctrl and Shift are held. Either one alone is not
        // enough.
        QTest::newRow("F12") << down << int(Qt::Key_F12) << 0 << pass;
        QTest::newRow("Ctrl+F12") << down << int(Qt::Key_F12) << int(Qt::ControlModifier) << pass;
        QTest::newRow("Shift+F12") << down << int(Qt::Key_F12) << int(Qt::ShiftModifier) << pass;
        QTest::newRow("Ctrl+Shift+F12") << down << int(Qt::Key_F12) << ctrlShift << tools;
        // An extra Alt does not stop the developer-tools toggle. The check only requires that Ctrl
        // and Shift are present.
        QTest::newRow("Ctrl+Shift+Alt+F12")
            << down << int(Qt::Key_F12) << (ctrlShift | int(Qt::AltModifier)) << tools;
        QTest::newRow("F13") << down << int(Qt::Key_F13) << 0 << pass;
        QTest::newRow("letter") << down << int(Qt::Key_A) << 0 << pass;
        // Only key presses are acted on. Releases pass to the page even for keys whose press is
        // kept.
        QTest::newRow("F5 up") << int(QEvent::KeyRelease) << int(Qt::Key_F5) << 0 << pass;
        QTest::newRow("F12 up, Ctrl+Shift")
            << int(QEvent::KeyRelease) << int(Qt::Key_F12) << ctrlShift << pass;
        // The shortcut-check event also passes through, so F5 is handled only on the press itself.
        QTest::newRow("F5 shortcut check")
            << int(QEvent::ShortcutOverride) << int(Qt::Key_F5) << 0 << pass;
    }
    void keys()
    {
        QFETCH(int, type);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, action);
        QCOMPARE(int(keyActionFor(QEvent::Type(type), key, Qt::KeyboardModifiers(modifiers))),
                 action);
    }

    void popupAddresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("external");
        // Only http and https with a host count as external web addresses; every other scheme is
        // refused.
        QTest::newRow("http") << u"http://example.com/a?b=1"_s << true;
        QTest::newRow("https") << u"https://example.com/"_s << true;
        // The scheme is compared without regard to case.
        QTest::newRow("upper case") << u"HTTPS://example.com/"_s << true;
        QTest::newRow("file") << u"file:///etc/passwd"_s << false;
        QTest::newRow("file with host") << u"file://server/share/x.exe"_s << false;
        QTest::newRow("javascript") << u"javascript:alert(1)"_s << false;
        QTest::newRow("data") << u"data:text/html,<b>x</b>"_s << false;
        QTest::newRow("mailto") << u"mailto:a@example.com"_s << false;
        QTest::newRow("program scheme") << u"ms-settings:display"_s << false;
        QTest::newRow("ftp") << u"ftp://example.com/x"_s << false;
        QTest::newRow("about") << u"about:blank"_s << false;
        QTest::newRow("empty") << QString() << false;
        // An http address with no host is refused even though its scheme qualifies.
        QTest::newRow("http without host") << u"http:///path"_s << false;
    }
    void popupAddresses()
    {
        QFETCH(QString, url);
        QFETCH(bool, external);
        QCOMPARE(isExternalWebAddress(QUrl(url)), external);
    }

    void downloadNames_data()
    {
        QTest::addColumn<QString>("suggested");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << u"report.xlsx"_s << u"report.xlsx"_s;
        QTest::newRow("chinese") << u"销售报表.xlsx"_s << u"销售报表.xlsx"_s;
        // Only the part after the last '/' or '\' is kept, so folder parts, including "..", are
        // removed.
        QTest::newRow("parent folders") << u"../../etc/passwd"_s << u"passwd"_s;
        QTest::newRow("backslashes") << u"..\\..\\Windows\\x.exe"_s << u"x.exe"_s;
        QTest::newRow("absolute") << u"/tmp/a.txt"_s << u"a.txt"_s;
        // A colon is replaced rather than removed, so a drive-style name becomes a plain file
        // name.
        QTest::newRow("drive") << u"C:evil.txt"_s << u"C_evil.txt"_s;
        // A name that is empty, only dots, or nothing after a final separator becomes "download".
        QTest::newRow("dots only") << u".."_s << u"download"_s;
        QTest::newRow("trailing separator") << u"folder/"_s << u"download"_s;
        QTest::newRow("empty") << QString() << u"download"_s;
        QTest::newRow("control characters") << u"a\nb\tc.txt"_s << u"a_b_c.txt"_s;
        // Each reserved character becomes its own '_'. The "|" and "?" in a row give two
        // underscores.
        QTest::newRow("reserved characters") << u"a<b>|c?.txt"_s << u"a_b__c_.txt"_s;
        // A right-to-left override would show "report\u202Etxt.exe" as "reportexe.txt".
        QTest::newRow("direction override") << u"report\u202Etxt.exe"_s << u"report_txt.exe"_s;
        // The left-to-right and right-to-left marks, the embeddings and overrides, and the
        // isolates U+2066 to U+2069 are each replaced by '_'.
        QTest::newRow("direction controls")
            << u"a\u200Eb\u200Fc\u202Ad\u202Be\u202Cf\u202Dg\u2066h\u2067i\u2068j\u2069.txt"_s
            << u"a_b_c_d_e_f_g_h_i_j_.txt"_s;
        // Characters right next to those ranges (U+200D, U+2065, U+206A) are kept. The tests show
        // the replaced set ends exactly at the ranges' edges.
        QTest::newRow("neighbours kept")
            << u"a\u200Db\u2065c\u206Ad.txt"_s << u"a\u200Db\u2065c\u206Ad.txt"_s;
        // Trailing dots and spaces are cut from the end, repeatedly, down to the last real
        // character.
        QTest::newRow("trailing dots") << u"name.txt. . "_s << u"name.txt"_s;
    }
    void downloadNames()
    {
        QFETCH(QString, suggested);
        QFETCH(QString, name);
        QCOMPARE(safeDownloadName(suggested), name);
    }

    void downloadProgress()
    {
        // With a known, positive total, the text shows the whole percent. 420 of 1000 gives 42.
        QCOMPARE(downloadProgressText(420, 1000), u"已下载 42%"_s);
        QCOMPARE(downloadProgressText(0, 1000), u"已下载 0%"_s);
        QCOMPARE(downloadProgressText(1000, 1000), u"已下载 100%"_s);
        // Totals above 32 bits still give 50%, so the calculation must not overflow.
        QCOMPARE(downloadProgressText(5000000000LL, 10000000000LL), u"已下载 50%"_s);
        // With an unknown total (-1) or a zero total, the text shows bytes / 1024 in KB. 2048
        // gives 2KB.
        QCOMPARE(downloadProgressText(2048, -1), u"已下载 2KB"_s);
        QCOMPARE(downloadProgressText(2048, 0), u"已下载 2KB"_s);
    }

    // Paths inside the program's folders are recognised also through links and through
    // parts that do not exist yet.
    void protectedFolders()
    {
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath(u"program/sub"_s));
        QVERIFY(QDir(root.path()).mkpath(u"downloads"_s));
        const QString program = root.filePath(u"program"_s);
        // A link to the program folder from outside it. Paths through the link must still count as
        // inside.
        QVERIFY(QFile::link(program, root.filePath(u"link"_s)));
        // A link placed in the downloads folder that points into the program folder. Following it
        // leads inside.
        QVERIFY(QFile::link(program + u"/set.ini"_s, root.filePath(u"downloads/set-link.ini"_s)));
        const QStringList folders{program};
        QVERIFY(isInsideProtectedFolder(program + u"/set.ini"_s, folders));
        // The folders "sub/new" do not exist, yet the path still counts as inside.
        QVERIFY(isInsideProtectedFolder(program + u"/sub/new/x.so"_s, folders));
        QVERIFY(isInsideProtectedFolder(root.filePath(u"link/QUpdate.exe"_s), folders));
        // ".." is resolved before comparing, so this path ends up inside the program folder.
        QVERIFY(isInsideProtectedFolder(root.filePath(u"downloads/../program/x"_s), folders));
        QVERIFY(isInsideProtectedFolder(root.filePath(u"downloads/set-link.ini"_s), folders));
        QVERIFY(!isInsideProtectedFolder(root.filePath(u"downloads/report.xlsx"_s), folders));
        // "program2" shares a prefix with "program" but is a separate folder, so the match has to
        // be done by whole folder names.
        QVERIFY(!isInsideProtectedFolder(root.filePath(u"program2/x"_s), folders));
    }

    // One shell per data folder: a second claim fails and its request reaches the first
    // (a token handed over, or without one only "come to the front"); the folder is free
    // again once the first has gone. Lock and socket live in the private runtime folder,
    // here the data folder's in a home folder whose path takes 200 bytes (a domain
    // account's): longer than a socket's address may be.
    void singleInstancePerFolder()
    {
        QTemporaryDir base;
        // A home folder of 200 bytes makes the socket path too long for a socket address, which
        // the check at 478 confirms.
        const QString home = folderOfLength(base.path(), 200);
        QVERIFY(QFile::encodeName(home).size() == 200);
        const QString folder = home + u"/.local/share/shopshell"_s;
        const QString runtime = folder + u"/run"_s;
        QVERIFY(QDir().mkpath(runtime));
        // Owner-only permissions, as a private runtime folder has.
        QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner));
        auto first = std::make_unique<SingleInstance>(folder, runtime);
        QVERIFY(first->claim());
        // Without this, requests from other starts are held back rather than signalled (see
        // requestsBeforeTheWindowAreKept).
        first->deliverRequests();
        QVERIFY(first->lockPath().startsWith(runtime + u'/'));
        QVERIFY(first->socketPath().startsWith(runtime + u'/'));
        // Longer than the 108 bytes the Unix socket address field can hold, yet the socket exists.
        // The test shows claim still manages to create it at this path.
        QVERIFY(QFile::encodeName(first->socketPath()).size() > 108);
        QVERIFY(QFileInfo(first->socketPath()).exists());
        QSignalSpy raised(first.get(), &SingleInstance::activationRequested);
        QSignalSpy tokens(first.get(), &SingleInstance::tokenReceived);
        SingleInstance second(folder, runtime);
        QVERIFY(!second.claim());
        // Losing to a running shell is a plain refusal, not a problem. The problem text stays
        // empty.
        QVERIFY(second.problem().isEmpty());
        const struct
        {
            QString token;
            int raisedAfter;
            QStringList tokensAfter;
        } requests[] = {
            {u"token-of-the-second"_s, 1, {u"token-of-the-second"_s}},
            {QString(), 2, {u"token-of-the-second"_s}},
        };
        for (const auto& r : requests) {
            // Set to -1 first, so a thread that never finishes cannot be mistaken for a failed
            // delivery (0).
            std::atomic<int> delivered = -1;
            std::thread asker([&] {
                SingleInstance asking(folder, runtime);
                delivered = asking.activateRunning(std::chrono::seconds(10), r.token) ? 1 : 0;
            });
            // Each request raises the window once, so the count grows by one per request.
            QTRY_COMPARE_WITH_TIMEOUT(raised.size(), r.raisedAfter, 10000);
            asker.join();
            QCOMPARE(delivered.load(), 1);
            QStringList seen;
            for (const auto& args : tokens)
                seen.append(args.first().toString());
            // The request without a token raises the window but adds no token, so only the first
            // token is ever seen.
            QCOMPARE(seen, r.tokensAfter);
        }
        QTemporaryDir other;
        // The same runtime folder holds a separate claim for each data folder, so a different
        // folder is not blocked.
        QVERIFY(SingleInstance(other.path(), runtime).claim());
        // Destroying the first shell frees the folder and removes its socket. After that, the
        // second shell's retry succeeds.
        first.reset();
        // The socket went with the first shell.
        QVERIFY(!QFileInfo::exists(second.socketPath()));
        QVERIFY(second.claim());
    }

    // Requests that come while the shell is still starting (before its window exists, a box
    // of the start open) are kept and handed over, in order, once it can act on them.
    void requestsBeforeTheWindowAreKept()
    {
        QTemporaryDir folder;
        QTemporaryDir runtime;
        SingleInstance first(folder.path(), runtime.path());
        QVERIFY(first.claim());
        // These requests come before deliverRequests. activateRunning still reports success,
        // because the running shell accepts them and keeps them.
        for (const QString& token : {u"early-token"_s, QString()}) {
            std::atomic<int> delivered = -1;
            std::thread asker([&] {
                SingleInstance asking(folder.path(), runtime.path());
                delivered = asking.activateRunning(std::chrono::seconds(10), token) ? 1 : 0;
            });
            QTRY_COMPARE_WITH_TIMEOUT(delivered.load(), 1, 10000);
            asker.join();
        }
        // The window exists only now.
        QSignalSpy raised(&first, &SingleInstance::activationRequested);
        QSignalSpy tokens(&first, &SingleInstance::tokenReceived);
        // Both kept requests are released at once, in the order they came. Only the one with a
        // token adds to tokens.
        first.deliverRequests();
        QCOMPARE(raised.size(), 2);
        QCOMPARE(tokens.size(), 1);
        QCOMPARE(tokens[0][0].toString(), u"early-token"_s);
    }

    // What a shell that died left (its socket, a file in the socket's place) is taken over by
    // the next one; a lock held for another folder or in another runtime folder (another
    // account's) never blocks.
    void staleSocketIsTakenOverAndOthersDoNotBlock()
    {
        QTemporaryDir folder;
        QTemporaryDir runtime;
        QTemporaryDir othersRuntime;
        // A claim on the same data folder under a different runtime folder, held for the whole
        // test, which must not block.
        SingleInstance others(folder.path(), othersRuntime.path());
        QVERIFY(others.claim());
        for (const bool plainFile : {false, true}) {
            // Used only to learn the socket path before anything exists at it.
            SingleInstance probe(folder.path(), runtime.path());
            const QString socket = probe.socketPath();
            if (plainFile) {
                QFile f(socket);
                QVERIFY(f.open(QIODevice::WriteOnly));
            } else {
                // A socket file nobody listens on, as a shell that crashed leaves it.
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                QVERIFY(fd >= 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                const QByteArray name = QFile::encodeName(socket);
                std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
                // Binding creates the socket file. Closing without listening leaves a file that
                // refuses connections, as after a crash.
                QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                ::close(fd);
            }
            QVERIFY(QFileInfo::exists(socket));
            auto shell = std::make_unique<SingleInstance>(folder.path(), runtime.path());
            // The leftover file, whether a dead socket or a plain file, does not stop the claim.
            QVERIFY(shell->claim());
            shell->deliverRequests();
            QSignalSpy raised(shell.get(), &SingleInstance::activationRequested);
            SingleInstance asking(folder.path(), runtime.path());
            std::atomic<int> delivered = -1;
            std::thread asker(
                [&] { delivered = asking.activateRunning(std::chrono::seconds(10)) ? 1 : 0; });
            // A new start can reach the shell that took over, so the replaced socket really
            // listens.
            QTRY_COMPARE_WITH_TIMEOUT(raised.size(), 1, 10000);
            asker.join();
            QCOMPARE(delivered.load(), 1);
        }
    }

    // A lock of another account in the runtime folder (only root could put it there), even
    // one held, is a squatter's: the shell replaces it and is the folder's shell, and a
    // later start then finds the shell's own lock taken.
    void squattersLockIsReplaced()
    {
        QTemporaryDir folder;
        QTemporaryDir runtime;
        SingleInstance shell(folder.path(), runtime.path());
        const QByteArray lock = QFile::encodeName(shell.lockPath());
        // The file is opened before the shell ever claims, so it sits at the exact lock path the
        // shell will use.
        const int squatter = ::open(lock.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        QVERIFY(squatter >= 0);
        const auto closeSquatter = qScopeGuard([squatter] { ::close(squatter); });
        // Gives the file a different owner. This needs privileges the test assumes it has.
        QCOMPARE(::fchown(squatter, 65534, 65534), 0);
        // The foreign lock is held while the shell claims, so this shows that even a held lock is
        // taken over.
        QCOMPARE(::flock(squatter, LOCK_EX | LOCK_NB), 0);
        QVERIFY(shell.claim());
        struct stat st
        {
        };
        // lstat checks the file at the path itself. The shell's lock has replaced the foreign
        // file.
        QCOMPARE(::lstat(lock.constData(), &st), 0);
        QCOMPARE(st.st_uid, ::getuid());
        // From now on, the shell's own held lock blocks a later start as usual.
        QVERIFY(!SingleInstance(folder.path(), runtime.path()).claim());
    }

    // A link, a FIFO or a folder in the lock's place is refused at once with a text naming it;
    // nothing is created where a link points.
    void lockThatIsNoRegularFileIsRefused()
    {
        // Each maker puts a different kind of file where the lock goes. Each must be refused.
        const auto makeLink = [](const QString& target) {
            return [target](const QString& p) { return QFile::link(target, p); };
        };
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(u"created-through-link"_s);
        const std::function<bool(const QString&)> makers[] = {
            makeLink(target),
            [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; },
            [](const QString& p) { return QDir().mkdir(p); },
        };
        for (const auto& make : makers) {
            QTemporaryDir folder;
            QTemporaryDir runtime;
            SingleInstance shell(folder.path(), runtime.path());
            // The obstacle is created where the lock goes, so the claim meets it.
            QVERIFY(make(shell.lockPath()));
            QVERIFY(!shell.claim());
            // The problem text names the lock path, so the user can find the thing in the way.
            QVERIFY2(shell.problem().contains(shell.lockPath()), qPrintable(shell.problem()));
            // The link's target must not exist, so the claim did not follow the link to create it.
            QVERIFY(!QFileInfo::exists(target));
        }
    }

    // Where a token handed over opens the index: the folder of the start address.
    void addressFolderOfAStartAddress()
    {
        const std::pair<QString, QString> cases[] = {
            {u"https://erp.example.com/app/login.html?v=1"_s, u"https://erp.example.com/app/"_s},
            {u"https://erp.example.com/app/"_s, u"https://erp.example.com/app/"_s},
            {u"http://127.0.0.1:8080/start.html?v=1&shop=2#top"_s, u"http://127.0.0.1:8080/"_s},
            {u"https://erp.example.com?v=1"_s, u"https://erp.example.com/"_s},
            {u"http://[::1]:81/a/b/c.html?x=/y/z"_s, u"http://[::1]:81/a/b/"_s},
        };
        for (const auto& [address, folder] : cases)
            QCOMPARE(addressFolder(address), folder);
    }

    void guardedWorkShowsItsError()
    {
        FakeDialogs dialogs;
        bool ranAfter = false;
        // The exception is caught and shown, and it does not leave runGuarded.
        runGuarded(dialogs, [] { throw std::runtime_error("解码失败"); });
        runGuarded(dialogs, [&ranAfter] { ranAfter = true; });
        QVERIFY(ranAfter);
        // Only the failing piece of work shows a message, and its text is what() as it stands.
        QCOMPARE(dialogs.texts(), QStringList{u"解码失败"_s});
    }
};

int main(int argc, char** argv)
{
    // Must be a ShellApplication, since uncaughtErrorsAreShownAndTheProgramGoesOn casts the
    // application instance to that type.
    ShellApplication app(argc, argv);
    ShellLogicTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shell_logic.moc"
