// Qt's own texts in the program's boxes and dialogs read in Chinese once the program's
// translations are installed: the buttons of the message boxes (questions with OK/Cancel and
// Yes/No, the information box) and the save dialog's buttons and labels. The expected words
// are the translations' own, read from the catalogs.
#include "shell/QtDialogs.h"
#include "shell/Translations.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <functional>
#include <memory>

using namespace shopshell;
using namespace Qt::StringLiterals;

namespace {

// The word a catalog gives for `source` in `context`; fails the test when it has none.
QString catalogWord(const QString& catalog, const char* context, const char* source)
{
    QTranslator translator;
    if (!translator.load(catalog, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return u"(no catalog %1)"_s.arg(catalog);
    const QString word = translator.translate(context, source);
    return word.isEmpty() ? u"(no word for %1)"_s.arg(QLatin1String(source)) : word;
}

QString qtbase(const char* context, const char* source)
{
    return catalogWord(u"qtbase_zh_CN"_s, context, source);
}

// Runs `inspect` on the first visible top-level widget of type T once one appears (the box
// or dialog runs its own event loop meanwhile); `inspect` must close it.
template <typename T> void whenShown(QObject* context, std::function<void(T*)> inspect)
{
    auto* poll = new QTimer(context);
    QObject::connect(poll, &QTimer::timeout, context, [poll, inspect] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<T*>(w); found && found->isVisible()) {
                poll->stop();
                poll->deleteLater();
                inspect(found);
                return;
            }
        }
    });
    poll->start(10);
}

QStringList buttonTexts(QWidget* box)
{
    QStringList texts;
    for (auto* button : box->findChild<QDialogButtonBox*>()->buttons())
        texts.append(button->text());
    texts.sort();
    return texts;
}

} // namespace

class ShellTextsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QCOMPARE(installChineseTranslations(*qApp), QStringList()); }

    void messageBoxButtonsAreChinese_data()
    {
        QTest::addColumn<int>("kind"); // 0 OK/Cancel question, 1 Yes/No question, 2 information
        QTest::addColumn<QStringList>("buttons");
        QStringList okCancel{qtbase("QPlatformTheme", "OK"), qtbase("QPlatformTheme", "Cancel")};
        QStringList yesNo{qtbase("QPlatformTheme", "&Yes"), qtbase("QPlatformTheme", "&No")};
        okCancel.sort();
        yesNo.sort();
        QTest::newRow("OK and Cancel") << 0 << okCancel;
        QTest::newRow("Yes and No") << 1 << yesNo;
        QTest::newRow("OK") << 2 << QStringList{qtbase("QPlatformTheme", "OK")};
    }
    void messageBoxButtonsAreChinese()
    {
        QFETCH(int, kind);
        QFETCH(QStringList, buttons);
        // The exact words (a test of the catalogs the machine has, so a change shows here).
        QCOMPARE(qtbase("QPlatformTheme", "OK"), u"确定"_s);
        QCOMPARE(qtbase("QPlatformTheme", "Cancel"), u"取消"_s);

        QtDialogs qtDialogs;
        IDialogs& dialogs = qtDialogs;
        QStringList seen;
        QString caption;
        whenShown<QMessageBox>(this, [&](QMessageBox* box) {
            seen = buttonTexts(box);
            caption = box->windowTitle();
            box->reject();
        });
        if (kind == 0)
            dialogs.question(u"您的屏幕分辨率过低，是否要自动调整？"_s,
                             IDialogs::Buttons::OkCancel);
        else if (kind == 1)
            dialogs.question(u"发现新版本，点击是开始更新!"_s, IDialogs::Buttons::YesNo);
        else
            dialogs.information(u"保存完毕"_s);
        QCOMPARE(seen, buttons);
        QCOMPARE(caption, kind == 2 ? u"提示"_s : u"确认"_s);
    }

    // Under a machine locale that is not Chinese (C.UTF-8), Qt's formats are Chinese: the
    // default locale, and the system locale the file dialog lists dates and sizes with. The
    // environment is left as it was.
    void localeIsChineseWhateverTheMachine()
    {
        QCOMPARE(qgetenv("LC_ALL"), QByteArray("C.UTF-8"));
        const QLocale chinese(QLocale::Chinese, QLocale::China);
        QCOMPARE(QLocale().language(), QLocale::Chinese);
        QCOMPARE(QLocale().territory(), QLocale::China);
        QCOMPARE(QLocale::system().language(), QLocale::Chinese);
        const QDateTime when(QDate(2026, 3, 5), QTime(14, 7));
        QCOMPARE(QLocale::system().toString(when, QLocale::ShortFormat),
                 chinese.toString(when, QLocale::ShortFormat));
        QCOMPARE(QLocale::system().formattedDataSize(123456), chinese.formattedDataSize(123456));

        // The file dialog's list: the modified date of a file, as its model shows it.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile file(dir.filePath(u"a.txt"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(2048, 'x'));
        file.close();
        QFileSystemModel model;
        model.setRootPath(dir.path());
        const QModelIndex root = model.index(dir.path());
        QTRY_COMPARE(model.rowCount(root), 1);
        const QModelIndex date = model.index(0, 3, root);
        const QString shown = model.data(date).toString();
        QCOMPARE(shown, chinese.toString(QFileInfo(file).lastModified(), QLocale::ShortFormat));
        QVERIFY(shown !=
                QLocale::c().toString(QFileInfo(file).lastModified(), QLocale::ShortFormat));
        QCOMPARE(model.data(model.index(0, 1, root)).toString(), chinese.formattedDataSize(2048));

        // Qt's own words come from the Chinese catalog.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), u"取消"_s);
        QCOMPARE(QCoreApplication::translate("QFileDialog", "&Save"), u"保存(&S)"_s);
    }

    // A box with a short text is still wide enough for its caption and the window manager's
    // title-bar buttons (the card number read back, captioned "卡号").
    void shortBoxesLeaveRoomForTheCaption()
    {
        QtDialogs qtDialogs;
        IDialogs& dialogs = qtDialogs;
        int width = 0;
        int needed = 0;
        whenShown<QMessageBox>(this, [&](QMessageBox* box) {
            width = box->width();
            needed = box->fontMetrics().horizontalAdvance(box->windowTitle()) + 160;
            box->accept();
        });
        dialogs.information(u"VIP1"_s, u"卡号"_s);
        QVERIFY(needed > 160);
        QVERIFY2(width >= needed, qPrintable(u"%1 < %2"_s.arg(width).arg(needed)));
    }

    // A box over no window, or over a window that is not shown yet (the main window while it
    // is being made, whose start-up error is said before it appears), is centred on the
    // screen, not on the place that window will take.
    void boxWithoutAShownWindowIsCentredOnTheScreen_data()
    {
        QTest::addColumn<bool>("overWindow");
        QTest::newRow("no window") << false;
        QTest::newRow("window not shown yet") << true;
    }
    void boxWithoutAShownWindowIsCentredOnTheScreen()
    {
        QFETCH(bool, overWindow);
        QWidget window;
        window.setGeometry(0, 0, 400, 300);
        QtDialogs qtDialogs;
        std::unique_ptr<IDialogs> dialogs =
            overWindow ? qtDialogs.over(&window) : std::make_unique<QtDialogs>();
        QRect placed;
        whenShown<QMessageBox>(this, [&](QMessageBox* box) {
            placed = box->frameGeometry();
            box->accept();
        });
        dialogs->error(u"设置文件中的 SKEY 不是16位十六进制数字。"_s, u"提示"_s);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY(!placed.isEmpty());
        const QPoint offset = placed.center() - screen.center();
        QVERIFY2(offset.manhattanLength() <= 4, qPrintable(u"box at %1,%2 %3x%4"_s.arg(placed.x())
                                                               .arg(placed.y())
                                                               .arg(placed.width())
                                                               .arg(placed.height())));
    }

    void saveDialogIsChinese()
    {
        QTemporaryDir dir;
        QtSaveDialog save;
        QStringList buttons;
        QStringList labels;
        QString title;
        whenShown<QFileDialog>(this, [&](QFileDialog* dialog) {
            title = dialog->windowTitle();
            buttons = buttonTexts(dialog);
            for (auto* label : dialog->findChildren<QLabel*>()) {
                if (label->isVisibleTo(dialog) && !label->text().isEmpty())
                    labels.append(label->text());
            }
            dialog->reject();
        });
        QCOMPARE(save.askSavePath(dir.filePath(u"report.xlsx"_s)), QString());
        QCOMPARE(title, u"另存为"_s);
        QStringList expectedButtons{qtbase("QFileDialog", "&Save"),
                                    qtbase("QPlatformTheme", "Cancel")};
        expectedButtons.sort();
        QCOMPARE(buttons, expectedButtons);
        for (const char* label : {"Look in:", "File &name:", "Files of type:"})
            QVERIFY2(labels.contains(qtbase("QFileDialog", label)),
                     qPrintable(labels.join(u" | "_s)));
        QCOMPARE(qtbase("QFileDialog", "&Save"), u"保存(&S)"_s);
    }
};

int main(int argc, char** argv)
{
    // Run with LC_ALL=C.UTF-8 (see CMakeLists.txt): the machine's locale is not Chinese.
    useChineseLocale();
    QApplication app(argc, argv);
    ShellTextsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shell_texts.moc"
