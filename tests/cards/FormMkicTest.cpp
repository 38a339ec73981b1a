/*
 * Drives the IC card-making window TForm_MKIC through Qt Test. init() gives each test a fresh
 * CardSimBench, and makeForm() opens the window on its recording reader tables and settings file,
 * with FakeDialogs capturing the messages. Tests fill fields and click buttons (RzBitBtn1 saves,
 * RzBitBtn2 writes one card, RzBitBtn3 generates numbers, RzBitBtn4 writes the list, RzBitBtn5
 * reads). They then check the messages, the recorded reader calls and the simulator state. Two
 * dialog wrappers swap in a blank card at each next-card message, and two tests hold the card lock
 * while an operation waits for it.
 */
#include "CardSimBench.h"
#include "FakeDialogs.h"
#include "PcscTestBed.h"

#include "cards/CardAccess.h"
#include "cards/PcscReaders.h"
#include "cards/TForm_MKIC.h"
#include "common/BackgroundWork.h"
#include "common/Settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <QTimer>

#include <memory>
#include <mutex>

using namespace Qt::StringLiterals;
using namespace shopshell;
using shopshell::test::CardSimBench;
using shopshell::test::FakeDialogs;
using shopshell::test::PcscTestBed;

namespace {

using Shown = FakeDialogs::Shown;

// Puts a fresh blank card on the M1 reader whenever a message asks for the next card.
class CardSwappingDialogs final : public IDialogs
{
public:
    // Records every message as the plain fake does; this wrapper only adds the card swap after an
    // information message.
    FakeDialogs inner;
    const CardSimBench* bench = nullptr;
    QStringList taken; // block 4 of each card taken out of the reader
    void information(const QString& text, const QString& caption) override
    {
        inner.information(text, caption);
        // Block 4 is saved before the swap because placing a blank card replaces the card just
        // written. taken therefore lists each written card's block 4 in batch order. Without a
        // bench the wrapper only forwards.
        if (bench && text.contains(u"下一张卡"_s)) {
            taken.append(bench->m1Block(4));
            bench->placeM1Card(u"blank"_s);
        }
    }
    void error(const QString& text, const QString& caption) override { inner.error(text, caption); }
    Answer question(const QString& text, Buttons buttons, const QString& caption) override
    {
        return inner.question(text, buttons, caption);
    }
};

// The same over PC/SC: on every "next card" message the card on the virtual M1 reader is
// taken out and a blank one put in (state files card0.json, card1.json, ...).
class PcscCardSwappingDialogs final : public IDialogs
{
public:
    FakeDialogs inner;
    QString folder;
    int card = 0;
    bool swapFailed = false;
    // Card n's state file in the bench folder, so card 2 is <folder>/card2.json. Card 0 is
    // inserted by the test itself.
    QString cardFile(int n) const { return folder + u"/card%1.json"_s.arg(n); }
    void information(const QString& text, const QString& caption) override
    {
        inner.information(text, caption);
        if (text.contains(u"下一张卡"_s)) {
            // Counted up first, so each new card gets a file of its own and the files of cards
            // already written stay readable after the batch. A failed insert is kept in swapFailed
            // even if later inserts succeed.
            ++card;
            swapFailed |= !PcscTestBed::instance().insert(0, PcscTestBed::Card::M1, cardFile(card));
        }
    }
    void error(const QString& text, const QString& caption) override { inner.error(text, caption); }
    Answer question(const QString& text, Buttons buttons, const QString& caption) override
    {
        return inner.question(text, buttons, caption);
    }
};

} // namespace

class FormMkicTest : public QObject
{
    Q_OBJECT

private:
    // Recreated for every test in init() and dropped in cleanup(), which also resets the shared
    // recording state.
    std::unique_ptr<CardSimBench> bench;
    // Shared by the tests through makeForm(); init() clears its log and its queued answers.
    FakeDialogs dialogs;

    // The window reads the settings file while it is being constructed, so writeSettings() has to
    // come before this call.
    std::unique_ptr<TForm_MKIC> makeForm(IDialogs& d)
    {
        auto form = std::make_unique<TForm_MKIC>(d, bench->readers(), bench->settingsFile());
        form->show();
        return form;
    }
    std::unique_ptr<TForm_MKIC> makeForm() { return makeForm(dialogs); }
    // Truncates the file, so it holds exactly the given text. If the open fails, QVERIFY returns
    // from this helper with the failure recorded.
    void writeSettings(const QByteArray& ini)
    {
        QFile f(bench->settingsFile());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(ini);
    }
    static QStringList entries(const QListWidget* list)
    {
        QStringList out;
        for (int i = 0; i < list->count(); ++i)
            out.append(list->item(i)->text());
        return out;
    }
    // A real mouse click, so the button's clicked signal fires as it would for a user.
    static void click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

private Q_SLOTS:
    void init()
    {
        bench = std::make_unique<CardSimBench>();
        // Fails the test when the simulated libraries could not be copied or loaded.
        QVERIFY(bench->ok());
        dialogs.shown.clear();
        dialogs.nextAnswers.clear();
    }
    void cleanup() { bench.reset(); }

    void layoutAndGlobalInstance()
    {
        {
            // The inner block ends the window's life before the last check, which expects
            // destruction to clear the global Form_MKIC pointer.
            auto form = makeForm();
            QCOMPARE(Form_MKIC, form.get());
            QCOMPARE(form->windowTitle(), u"IC卡制卡"_s);
            QCOMPARE(form->size(), QSize(439, 445));
            QCOMPARE(form->CB_ICK->count(), 2);
            QCOMPARE(form->CB_IC->count(), 10);
            QCOMPARE(form->CB_IC_SL->count(), 15);
            QCOMPARE(form->SE_C->maximum(), 50000);
            QCOMPARE(form->ED_QNO->maxLength(), 5);
            QCOMPARE(form->RzBitBtn2->text(), u"单个制卡"_s);
            QCOMPARE(form->findChild<QLineEdit*>(u"ED_CARDNO"_s), form->ED_CARDNO);
        }
        QCOMPARE(Form_MKIC, nullptr);
    }

    // Nothing is drawn over: every caption has the room its text needs (not elided), and the
    // group frames run around their rows and buttons, not behind them.
    void captionsAndFramesLeaveRoom()
    {
        auto form = makeForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QStringList faults;
        // A label counts as squeezed when it is narrower than its size hint or lower than one line
        // of its font. Every fault is collected rather than stopping at the first.
        for (QLabel* label : form->findChildren<QLabel*>()) {
            if (label->width() < label->sizeHint().width() ||
                label->height() < label->fontMetrics().height())
                faults.append(u"%1 squeezed (%2x%3, needs %4x%5)"_s.arg(label->text())
                                  .arg(label->width())
                                  .arg(label->height())
                                  .arg(label->sizeHint().width())
                                  .arg(label->fontMetrics().height()));
            // The next widget on its row starts after the caption ends.
            for (QWidget* other :
                 label->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                // Only visible direct siblings are compared, since hidden ones are not drawn.
                if (other != label && other->isVisible() &&
                    other->geometry().intersects(label->geometry()))
                    faults.append(label->text() + u" under "_s + other->objectName());
            }
        }
        for (QGroupBox* box : form->findChildren<QGroupBox*>()) {
            QStyleOptionGroupBox option;
            option.initFrom(box);
            option.text = box->title();
            option.lineWidth = 1;
            option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
            const QRect frame = box->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                             QStyle::SC_GroupBoxFrame, box);
            const QRect title = box->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                             QStyle::SC_GroupBoxLabel, box);
            // Inside the frame's lines (the top one runs through the title's middle) and clear
            // of the title.
            const QRect inside = frame.adjusted(2, title.center().y() + 2, -2, -2);
            for (QWidget* child : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                const QRect g = child->geometry();
                if (!inside.contains(g) || g.intersects(title))
                    faults.append(u"%1 in %2: %3,%4 %5x%6 frame %7,%8 %9x%10 title %11"_s
                                      .arg(child->objectName(), box->title())
                                      .arg(g.x())
                                      .arg(g.y())
                                      .arg(g.width())
                                      .arg(g.height())
                                      .arg(frame.x())
                                      .arg(frame.y())
                                      .arg(frame.width())
                                      .arg(frame.height())
                                      .arg(u"%1,%2 %3x%4"_s.arg(title.x())
                                               .arg(title.y())
                                               .arg(title.width())
                                               .arg(title.height())));
            }
        }
        // Reports all collected faults in one message, one per line.
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u"\n"_s)));
    }

    void createShowsSavedSettings_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("rate");
        QTest::addColumn<QString>("icpwd");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("errors");
        // The contact type (index 0) limits both passwords to 6 characters and M1 (index 1) to 12.
        // A limit of -1 selects the branch for settings whose type cannot be read.
        QTest::newRow("nothing saved") << QByteArray() << 0 << QString() << u"9600"_s
                                       << u"FFFFFFFFFFFF"_s << 6 << QStringList();
        QTest::newRow("M1 on COM3")
            << QByteArray(
                   "[ICSET]\nIC_ICTYPE=1\nIC_COM=COM3\nIC_ICRATE=19200\nIC_ICPWD=A1A2A3A4A5A6\n")
            << 1 << u"COM3"_s << u"19200"_s << u"A1A2A3A4A5A6"_s << 12 << QStringList();
        // A type that is not a number gives one error naming the value, along with the first type,
        // an empty port and rate, and the default initial password.
        QTest::newRow("type no number")
            << QByteArray("[ICSET]\nIC_ICTYPE=x\nIC_ICRATE=777\n") << 0 << QString() << QString()
            << u"FFFFFFFFFFFF"_s << -1 << QStringList{u"\"x\" 不是有效的整数"_s};
    }
    void createShowsSavedSettings()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, type);
        QFETCH(QString, port);
        QFETCH(QString, rate);
        QFETCH(QString, icpwd);
        QFETCH(int, limit);
        QFETCH(QStringList, errors);
        // A row with empty ini leaves the settings file absent, so the form starts from its
        // defaults.
        if (!ini.isEmpty())
            writeSettings(ini);
        auto form = makeForm();
        QCOMPARE(form->CB_ICK->currentIndex(), type);
        QCOMPARE(form->CB_IC->currentText(), port);
        QCOMPARE(form->CB_IC_SL->currentText(), rate);
        QCOMPARE(form->ED_ICPWD->text(), icpwd);
        QCOMPARE(form->ED_OPWD->text(), u"FFFFFF"_s); // whatever the type
        if (limit > 0) {
            QCOMPARE(TForm_MKIC::lengthLimit(form->ED_ICPWD), limit);
            QCOMPARE(TForm_MKIC::lengthLimit(form->ED_OPWD), limit);
        } else {
            QCOMPARE(TForm_MKIC::lengthLimit(form->ED_ICPWD), 12); // as designed
            QCOMPARE(TForm_MKIC::lengthLimit(form->ED_OPWD), 0);
        }
        QCOMPARE(dialogs.texts(), errors);
    }

    void typeChangeResetsBothPasswords()
    {
        auto form = makeForm();
        form->ED_ICPWD->setText(u"123456"_s);
        form->ED_OPWD->setText(u"ABCDEF"_s);
        form->CB_ICK->setFocus();
        // A key press rather than setCurrentIndex, so the change arrives as a user's would. Moving
        // to M1 resets both fields to twelve F's and sets the limit to 12.
        QTest::keyClick(form->CB_ICK, Qt::Key_Down);
        QCOMPARE(form->CB_ICK->currentIndex(), 1);
        QCOMPARE(form->ED_ICPWD->text(), u"FFFFFFFFFFFF"_s);
        QCOMPARE(form->ED_OPWD->text(), u"FFFFFFFFFFFF"_s);
        QCOMPARE(TForm_MKIC::lengthLimit(form->ED_OPWD), 12);
        // Moving back to contact gives six F's and a limit of 6.
        QTest::keyClick(form->CB_ICK, Qt::Key_Up);
        QCOMPARE(form->ED_ICPWD->text(), u"FFFFFF"_s);
        QCOMPARE(form->ED_OPWD->text(), u"FFFFFF"_s);
        QCOMPARE(TForm_MKIC::lengthLimit(form->ED_ICPWD), 6);
        // Typing stops at the limit.
        form->ED_OPWD->setText(u"ABCDE"_s);
        form->ED_OPWD->end(false);
        // Only the first of the three keys fits: 5 characters plus 1 reaches the limit of 6,
        // giving ABCDE1.
        QTest::keyClicks(form->ED_OPWD, u"123"_s);
        QCOMPARE(form->ED_OPWD->text(), u"ABCDE1"_s);
    }

    void keyAndTextFilters()
    {
        auto form = makeForm();
        form->ED_SNO->clear();
        // The start number takes digits only, while Backspace still works.
        QTest::keyClicks(form->ED_SNO, u"1a2 3'-4"_s);
        QCOMPARE(form->ED_SNO->text(), u"1234"_s);
        QTest::keyClick(form->ED_SNO, Qt::Key_Backspace);
        QCOMPARE(form->ED_SNO->text(), u"123"_s);
        form->ED_OPWD->clear();
        // The password fields keep hexadecimal digits in either letter case. From 0g1 'Fx only 0,
        // 1 and F remain, and from aZ9 only a and 9.
        QTest::keyClicks(form->ED_OPWD, u"0g1 'Fx"_s);
        QCOMPARE(form->ED_OPWD->text(), u"01F"_s);
        form->ED_ICPWD->clear();
        QTest::keyClicks(form->ED_ICPWD, u"aZ9"_s);
        QCOMPARE(form->ED_ICPWD->text(), u"a9"_s);
        // The card number takes any character but spaces and apostrophes, typed or set.
        QTest::keyClicks(form->ED_CARDNO, u"VIP 00'1"_s);
        QCOMPARE(form->ED_CARDNO->text(), u"VIP001"_s);
        // setText is filtered as well, so spaces and apostrophes are dropped.
        form->ED_OPWD->setText(u"F F'F"_s);
        QCOMPARE(form->ED_OPWD->text(), u"FFF"_s);
    }

    void filtersHoldForPastedText()
    {
        auto form = makeForm(); // nothing saved: contact card, password limit 6
        QClipboard* clipboard = QApplication::clipboard();
        // Pastes either by Ctrl+V or through QLineEdit::paste(), so both routes are checked
        // against the same filter.
        const auto pasteInto = [&](QLineEdit* edit, const QString& text, bool byKeys) {
            clipboard->setText(text);
            edit->setFocus();
            if (byKeys)
                QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
            else
                edit->paste(); // what the field's context menu does
        };
        form->ED_SNO->clear();
        pasteInto(form->ED_SNO, u"1a2 3'-4"_s, true);
        QCOMPARE(form->ED_SNO->text(), u"1234"_s);
        // The Chinese character is dropped like any other non-digit, and the digits are appended
        // at the cursor.
        pasteInto(form->ED_SNO, u"5六6"_s, false);
        QCOMPARE(form->ED_SNO->text(), u"123456"_s);

        form->ED_OPWD->clear();
        pasteInto(form->ED_OPWD, u"0g1 'Fx"_s, true);
        QCOMPARE(form->ED_OPWD->text(), u"01F"_s);
        // The length limit holds too: of "ABCDEF" only what fits in 6.
        pasteInto(form->ED_OPWD, u"ABCDEF"_s, false);
        QCOMPARE(form->ED_OPWD->text(), u"01FABC"_s);
        // Pasted over a selection: the selection goes, the rest of the text stays.
        form->ED_OPWD->setSelection(1, 2);
        // Worked case: the selection 1,2 covers 1F and the paste filters down to 999. Removing the
        // selection leaves 0ABC, with room for only two of the nines, so the result is 0, 99 and
        // ABC, that is 099ABC.
        pasteInto(form->ED_OPWD, u"-9z9z9"_s, true);
        QCOMPARE(form->ED_OPWD->text(), u"099ABC"_s);

        // A text put in by an input method passes the same filter.
        form->ED_ICPWD->clear();
        QInputMethodEvent composed;
        composed.setCommitString(u"a中Z9 "_s);
        // The committed text loses the Chinese character, the Z and the space.
        QApplication::sendEvent(form->ED_ICPWD, &composed);
        QCOMPARE(form->ED_ICPWD->text(), u"a9"_s);

        // Text the form sets stays whole, also above the limit; pasting adds nothing then.
        form->ED_ICPWD->setText(u"A1A2A3A4A5A6"_s);
        QCOMPARE(form->ED_ICPWD->text(), u"A1A2A3A4A5A6"_s);
        form->ED_ICPWD->end(false);
        // The field already holds 12 characters against a limit of 6, so nothing of 77 gets in.
        pasteInto(form->ED_ICPWD, u"77"_s, true);
        QCOMPARE(form->ED_ICPWD->text(), u"A1A2A3A4A5A6"_s);
        // None of this filtering shows a message.
        QVERIFY(dialogs.shown.isEmpty());
    }

    void escapeDoesNotCloseTheWindow()
    {
        auto form = makeForm();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // Escape is sent both to the window and to a focused field, and neither may close the
        // window.
        for (QWidget* target :
             {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(form->ED_CARDNO)}) {
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Escape);
            QVERIFY(form->isVisible());
        }
        QCOMPARE(form->result(), 0);
        QVERIFY(form->close()); // the close box still does
        QVERIFY(!form->isVisible());
    }

    void generateNumbers_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("skip4");
        QTest::addColumn<bool>("skip7");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("messages");
        // Leading zeros form a part of their own: 0098 counts on as 98, 99, 100, so the zeros stay
        // in front of the grown number, as in VIP00100.
        QTest::newRow("zero run kept")
            << u"VIP"_s << u"0098"_s << 5 << false << false
            << QStringList{u"VIP0098"_s, u"VIP0099"_s, u"VIP00100"_s, u"VIP00101"_s, u"VIP00102"_s}
            << QStringList();
        // Skipped numbers are not made up for: a count of 5 from 1 covers 1 to 5 and yields only
        // four entries.
        QTest::newRow("skip 4") << QString() << u"1"_s << 5 << true << false
                                << QStringList{u"1"_s, u"2"_s, u"3"_s, u"5"_s} << QStringList();
        // The range covers 38, 39 and 40; 40 contains a 4 and is dropped.
        QTest::newRow("skip both") << QString() << u"38"_s << 3 << true << true
                                   << QStringList{u"38"_s, u"39"_s} << QStringList();
        // Only the counted number is tested for skipping: the prefix A4 holds a 4 yet A408 stays,
        // while 7, which would give A407, is dropped.
        QTest::newRow("skip looks at n only")
            << u"A4"_s << u"07"_s << 2 << true << true << QStringList{u"A408"_s} << QStringList();
        QTest::newRow("count 0") << u"V"_s << u"5"_s << 0 << false << false << QStringList()
                                 << QStringList();
        QTest::newRow("empty start")
            << u"V"_s << QString() << 5 << false << false << QStringList() << QStringList();
        // All zeros leave no number to count, and the empty remainder is reported as an invalid
        // integer.
        QTest::newRow("only zeros") << u"V"_s << u"000"_s << 2 << false << false << QStringList()
                                    << QStringList{u"\"\" 不是有效的整数"_s};
        // Once the start parses, counting is not bounded by 32 bits: 2147483647 is followed by
        // 2147483648.
        QTest::newRow("past the 32-bit limit")
            << QString() << u"2147483647"_s << 2 << false << false
            << QStringList{u"2147483647"_s, u"2147483648"_s} << QStringList();
        // A start above the 32-bit maximum is refused with a message and produces no entries.
        QTest::newRow("too large")
            << QString() << u"2147483648"_s << 2 << false << false << QStringList()
            << QStringList{u"\"2147483648\" 不是有效的整数"_s};
    }
    void generateNumbers()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, start);
        QFETCH(int, count);
        QFETCH(bool, skip4);
        QFETCH(bool, skip7);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, messages);
        auto form = makeForm();
        // An old entry is added first. No expected list contains it, so generating always replaces
        // the list, even when it produces nothing.
        form->ListBox1->addItem(u"old"_s);
        form->ED_QNO->setText(prefix);
        form->ED_SNO->setText(start);
        form->SE_C->setValue(count);
        form->CheckBox1->setChecked(skip4);
        form->CheckBox2->setChecked(skip7);
        click(form->RzBitBtn3);
        QCOMPARE(entries(form->ListBox1), expected);
        QCOMPARE(dialogs.texts(), messages);
    }

    void saveWritesTheFourKeysInOrder()
    {
        auto form = makeForm();
        form->CB_ICK->setCurrentIndex(1);
        form->CB_IC->setCurrentText(u"COM3"_s);
        form->CB_IC_SL->setCurrentText(u"19200"_s);
        form->ED_ICPWD->setText(u"A1A2A3A4A5A6"_s);
        click(form->RzBitBtn1);
        QCOMPARE(dialogs.shown.size(), 1);
        QCOMPARE(dialogs.shown[0].text, u"保存完毕"_s);
        QCOMPARE(dialogs.shown[0].caption, u"提示"_s);
        QFile f(bench->settingsFile());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        const qsizetype com = text.indexOf(u"IC_COM=COM3"_s);
        const qsizetype rate = text.indexOf(u"IC_ICRATE=19200"_s);
        const qsizetype pwd = text.indexOf(u"IC_ICPWD=A1A2A3A4A5A6"_s);
        const qsizetype type = text.indexOf(u"IC_ICTYPE=1"_s);
        // Checks the order of the keys in the file: port, rate, password, then type.
        QVERIFY(com >= 0 && com < rate && rate < pwd && pwd < type);
        // Reads the file back through the settings reader, so what was written must also parse.
        const ICSettings back = ReadICSettings(bench->settingsFile(), {});
        QCOMPARE(back.icCom, u"COM3"_s);
    }

    void saveRefusedShowsTheError()
    {
        // The settings "file" is a folder: reading it is refused (the window still opens) and
        // so is the write, whatever the user's rights; both messages name it.
        auto form = std::make_unique<TForm_MKIC>(dialogs, bench->readers(), bench->folder());
        QCOMPARE(dialogs.shown.size(), 1);
        QCOMPARE(dialogs.shown[0].kind, Shown::Error);
        QVERIFY2(dialogs.shown[0].text.contains(bench->folder()),
                 qPrintable(dialogs.shown[0].text));
        // The save attempt adds a second error, again naming the path.
        click(form->RzBitBtn1);
        QCOMPARE(dialogs.shown.size(), 2);
        QCOMPARE(dialogs.shown[1].kind, Shown::Error);
        QVERIFY2(dialogs.shown[1].text.contains(bench->folder()),
                 qPrintable(dialogs.shown[1].text));
    }

    void unsavedChoicesHaveNoEffect()
    {
        bench->placeContactCard(u"blank"_s);
        bench->placeM1Card(u"blank"_s);
        auto form = makeForm();
        // M1, COM3 chosen but not saved: the saved (default) contact reader on port 0 is used.
        form->CB_ICK->setFocus();
        // Changes the type through the keyboard, as a user would, and nothing is saved.
        QTest::keyClick(form->CB_ICK, Qt::Key_Down);
        form->CB_IC->setCurrentText(u"COM3"_s);
        form->ED_CARDNO->setText(u"8001"_s);
        CardSimBench::calls().clear();
        click(form->RzBitBtn2);
        // The first reader call opens the contact reader on port -1 at 9600, so the saved defaults
        // decide rather than the choices on screen.
        QCOMPARE(CardSimBench::calls().value(0), u"auto_init(-1,9600)"_s);
        QCOMPARE(dialogs.texts(), QStringList{u"写卡完成。"_s});
        // A successful write empties the card-number field and enables the button again.
        QCOMPARE(form->ED_CARDNO->text(), QString());
        QVERIFY(form->RzBitBtn2->isEnabled());
    }

    void singleWriteAndReadMessages()
    {
        writeSettings("[ICSET]\nIC_ICTYPE=1\nIC_ICPWD=A1A2A3A4A5A6\n");
        auto form = makeForm();
        form->ED_OPWD->setText(u"FFFFFFFFFFFF"_s);
        // Empty number.
        click(form->RzBitBtn2);
        // No card: the code after the fixed text, the number kept.
        bench->placeM1Card(u"none"_s);
        form->ED_CARDNO->setText(u"VIP1"_s);
        click(form->RzBitBtn2);
        QCOMPARE(form->ED_CARDNO->text(), u"VIP1"_s);
        // A card: written, the field emptied.
        bench->placeM1Card(u"blank"_s);
        click(form->RzBitBtn2);
        QCOMPARE(form->ED_CARDNO->text(), QString());
        // Reading presents the initial-password field: still the factory key, so it fails.
        click(form->RzBitBtn5);
        // The read succeeds once ED_OPWD holds the key saved as IC_ICPWD, and it shows the number
        // read back, VIP1.
        form->ED_OPWD->setText(u"A1A2A3A4A5A6"_s);
        click(form->RzBitBtn5);
        // Too long for the card: refused with the code and why.
        form->ED_CARDNO->setText(QString(17, u'9'));
        click(form->RzBitBtn2);
        QCOMPARE(form->ED_CARDNO->text(), QString(17, u'9'));

        QCOMPARE(dialogs.shown.size(), 6);
        // A failure: the code, then why and what to do.
        const QList<QPair<QString, QString>> expected{
            {u"请录入卡号"_s, u"提示"_s},
            {u"写卡失败 :-101，未检测到卡片，请把卡片放到刷卡器上后重试。"_s, u"提示"_s},
            {u"写卡完成。"_s, u"提示"_s},
            {u"读取失败 :-103，卡片密钥不对，请检查会员卡初始密码和制卡密码后重试。"_s, u"提示"_s},
            {u"VIP1"_s, u"卡号"_s},
        };
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(dialogs.shown[i].text, expected[i].first);
            QCOMPARE(dialogs.shown[i].caption, expected[i].second);
        }
        QVERIFY(dialogs.shown[5].text.startsWith(u"写卡失败 :-107，"_s));
        QCOMPARE(dialogs.shown[5].caption, u"提示"_s);
    }

    // Every code the card layer gives has its own reason and what to do, in Chinese.
    void everyCodeHasAReasonAndWhatToDo()
    {
        QStringList seen;
        // Each hint must be non-empty and differ from all the others, and it must contain 请 unless
        // the code is a refusal.
        for (int code : {int(CardBadTypeOrError), int(CardReaderNotOpened), int(CardNoCard),
                         int(CardContactFailed), int(CardKeyFailed), int(CardReadBlockFailed),
                         int(CardWriteBlockFailed), int(CardNumberDoesNotFit),
                         int(CardPasswordLength), -999}) {
            const QString hint = cardResultHint(code);
            QVERIFY2(!hint.isEmpty() && !seen.contains(hint), qPrintable(QString::number(code)));
            QVERIFY2(hint.contains(u"请"_s) || isCardRefusal(code), qPrintable(hint));
            // Rejects any ASCII comma in a hint.
            QVERIFY2(!hint.contains(u','), qPrintable(hint)); // full-width punctuation only
            seen.append(hint);
        }
        const std::pair<int, QString> texts[] = {
            {CardBadTypeOrError, u"刷卡器程序未载入或读写出错，请检查刷卡器类型和驱动后重试。"_s},
            {CardReaderNotOpened,
             u"未找到刷卡器或无法打开，请检查刷卡器的连接、端口和通信速率后重试。"_s},
            {CardNoCard, u"未检测到卡片，请把卡片放到刷卡器上后重试。"_s},
            {CardContactFailed,
             u"卡片密码不对或卡片读写出错，请检查卡片类型、会员卡初始密码和制卡密码后重试。"_s},
            {CardKeyFailed, u"卡片密钥不对，请检查会员卡初始密码和制卡密码后重试。"_s},
            {CardReadBlockFailed, u"读取卡片数据出错，请把卡片放稳后重试。"_s},
            {CardWriteBlockFailed, u"写入卡片数据出错，请把卡片放稳后重试。"_s},
            {-999, u"未知错误，请重试；仍然失败请检查刷卡器和卡片。"_s},
        };
        // Pins the exact text for each listed code; CardNumberDoesNotFit and CardPasswordLength
        // are covered only by the loop above.
        for (const auto& [code, text] : texts)
            QCOMPARE(cardResultHint(code), text);
    }

    void batchWritesEveryEntryWithAMessageEach()
    {
        writeSettings("[ICSET]\nIC_ICTYPE=1\nIC_ICPWD=A1A2A3A4A5A6\n");
        bench->placeM1Card(u"blank"_s);
        CardSwappingDialogs swapping;
        swapping.bench = bench.get();
        auto form = makeForm(swapping);
        form->ED_OPWD->setText(u"FFFFFFFFFFFF"_s);
        form->ED_QNO->setText(u"VIP"_s);
        form->ED_SNO->setText(u"0098"_s);
        form->SE_C->setValue(3);
        // Generates VIP0098, VIP0099 and VIP00100, then writes the list.
        click(form->RzBitBtn3);
        click(form->RzBitBtn4);
        const auto& shown = swapping.inner.shown;
        // The five messages are the question, three next-card messages and the summary. With no
        // queued answer, the fake's reply lets the batch go ahead.
        QCOMPARE(shown.size(), 5);
        QCOMPARE(shown[0].kind, Shown::Question);
        QCOMPARE(shown[0].text, u"您确定是否准备批量制卡？"_s);
        QCOMPARE(shown[0].caption, u"提示"_s);
        QCOMPARE(shown[1].text, u"VIP0098 写卡完成,现在请放入下一张卡然后点击确定。"_s);
        QCOMPARE(shown[2].text, u"VIP0099 写卡完成,现在请放入下一张卡然后点击确定。"_s);
        QCOMPARE(shown[3].text, u"VIP00100 写卡完成,现在请放入下一张卡然后点击确定。"_s);
        QCOMPARE(shown[3].caption, u"提示"_s);
        QCOMPARE(shown[4].text, u"批量制卡结束：共3张，成功3张，失败0张。"_s);
        QCOMPARE(shown[4].caption, u"提示"_s);
        // Block 4 holds the number's characters as hex, padded with zeros to 32 digits. Seven
        // characters give 14 digits plus 18 zeros, and VIP00100's eight give 16 plus 16.
        const QStringList written{u"56495030303938"_s + QString(18, u'0'),
                                  u"56495030303939"_s + QString(18, u'0'),
                                  u"5649503030313030"_s + QString(16, u'0')};
        QCOMPARE(swapping.taken, written);
        QCOMPARE(entries(form->ListBox1).size(), 3);
        // The batch button is enabled again once the batch ends.
        QVERIFY(form->RzBitBtn4->isEnabled());
    }

    void batchFailureMessageAndCancel()
    {
        writeSettings("[ICSET]\nIC_ICTYPE=1\n");
        // With no card on the reader, every entry fails.
        bench->placeM1Card(u"none"_s);
        auto form = makeForm();
        form->ED_OPWD->setText(u"FFFFFFFFFFFF"_s);
        form->ListBox1->addItems({u"A1"_s, QString(17, u'1')});
        // Cancel: nothing written, nothing else shown.
        dialogs.nextAnswers = {IDialogs::Answer::Cancel};
        CardSimBench::calls().clear();
        click(form->RzBitBtn4);
        QCOMPARE(dialogs.shown.size(), 1);
        QVERIFY(CardSimBench::calls().isEmpty());
        dialogs.shown.clear();
        // The second run uses the default answer. Each failure still gets its next-card message,
        // and the summary counts two of two failed. The 17-character entry fails for its length
        // rather than for the missing card.
        click(form->RzBitBtn4);
        QCOMPARE(
            dialogs.texts(),
            QStringList({u"您确定是否准备批量制卡？"_s,
                         u"A1 写卡失败 :操作失败（-101，未检测到卡片，"
                         u"请把卡片放到刷卡器上后重试）,现在请放入下一张卡然后点击确定。"_s,
                         QString(17, u'1') +
                             u" 写卡失败 :卡号无法完整写入卡片（M1卡最多16个字符且不能含"
                             u"汉字，接触式IC卡最多200字节）,现在请放入下一张卡然后点击确定。"_s,
                         u"批量制卡结束：共2张，成功0张，失败2张。"_s}));
    }

    void portDefaultsDifferBetweenSingleReadAndBatch_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("singlePort");
        QTest::addColumn<int>("batchPort");
        // Single write and read follow one port rule and the batch another. Without IC_COM both
        // use -1; an empty or USB value gives -1 for single operations and 0 for the batch; COM3
        // gives 2 for both.
        QTest::newRow("no IC_COM") << QByteArray() << -1 << -1;
        QTest::newRow("empty IC_COM") << QByteArray("[ICSET]\nIC_COM=\n") << -1 << 0;
        QTest::newRow("USB") << QByteArray("[ICSET]\nIC_COM=USB\n") << -1 << 0;
        QTest::newRow("COM3") << QByteArray("[ICSET]\nIC_COM=COM3\n") << 2 << 2;
    }
    void portDefaultsDifferBetweenSingleReadAndBatch()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, singlePort);
        QFETCH(int, batchPort);
        if (!ini.isEmpty())
            writeSettings(ini);
        // A card is placed on the contact reader so that each of the three clicks gets as far as
        // opening it.
        bench->placeContactCard(u"blank"_s);
        auto form = makeForm();
        form->ED_CARDNO->setText(u"1"_s);
        form->ListBox1->addItem(u"2"_s);
        CardSimBench::calls().clear();
        click(form->RzBitBtn2);
        click(form->RzBitBtn5);
        click(form->RzBitBtn4);
        // Keeps only the open calls, one per click, in click order.
        const QStringList opens = CardSimBench::calls().filter(u"auto_init"_s);
        const QString single = u"auto_init(%1,9600)"_s.arg(singlePort);
        QCOMPARE(opens, QStringList({single, single, u"auto_init(%1,9600)"_s.arg(batchPort)}));
    }

    // A card operation waits for the page's read to end (the process-wide card lock) on a
    // thread of its own: meanwhile the window handles its events, its card buttons are
    // disabled and it does not close; when the lock comes free the operation ends as usual.
    // The batch through the PC/SC backend: a real pcscd with the virtual reader and cards.
    void batchWritesThroughPcsc()
    {
        PcscTestBed& bed = PcscTestBed::instance();
        QVERIFY2(bed.start(), qPrintable(bed.error()));
        setPcscOptions({});
        writeSettings("[ICSET]\nIC_ICTYPE=1\nIC_ICPWD=A1A2A3A4A5A6\n");
        PcscCardSwappingDialogs swapping;
        swapping.folder = bench->folder();
        QVERIFY2(bed.insert(0, PcscTestBed::Card::M1, swapping.cardFile(0)),
                 qPrintable(bed.error()));
        // Uses the PC/SC reader tables rather than the bench's, so nothing here appears in
        // calls().
        TForm_MKIC form(swapping, pcscCardReaders(), bench->settingsFile());
        form.show();
        form.ED_OPWD->setText(u"FFFFFFFFFFFF"_s);
        form.ED_QNO->setText(u"VIP"_s);
        form.ED_SNO->setText(u"0098"_s);
        form.SE_C->setValue(3);
        click(form.RzBitBtn3);
        click(form.RzBitBtn4);
        // Stopped before the checks, so a failing check, which returns from the test, cannot leave
        // the bed running.
        bed.remove(0);
        bed.stop();
        QVERIFY(!swapping.swapFailed);
        const auto& shown = swapping.inner.shown;
        QCOMPARE(shown.size(), 5);
        QCOMPARE(shown[1].text, u"VIP0098 写卡完成,现在请放入下一张卡然后点击确定。"_s);
        QCOMPARE(shown[3].text, u"VIP00100 写卡完成,现在请放入下一张卡然后点击确定。"_s);
        const QStringList written{u"56495030303938"_s + QString(18, u'0'),
                                  u"56495030303939"_s + QString(18, u'0'),
                                  u"5649503030313030"_s + QString(16, u'0')};
        // Cards 0 to 2 were written. The third next-card message also inserted card 3, which is
        // never written and is not read.
        for (int n = 0; n < 3; ++n) {
            const QJsonArray blocks =
                PcscTestBed::readState(swapping.cardFile(n))[u"blocks"_s].toArray();
            // Compared in upper case, so the letter case used in the state file does not matter.
            QCOMPARE(blocks.at(4).toString().toUpper(), written[n]);
            // Block 7 begins and ends with the IC_ICPWD key from the settings.
            QCOMPARE(blocks.at(7).toString().toUpper(), u"A1A2A3A4A5A6FF078069A1A2A3A4A5A6"_s);
        }
        QVERIFY(form.RzBitBtn4->isEnabled());
    }

    void waitingForTheCardLockKeepsTheWindowResponsive()
    {
        writeSettings("[ICSET]\nIC_ICTYPE=1\nIC_ICPWD=A1A2A3A4A5A6\n");
        bench->placeM1Card(u"blank"_s);
        auto form = makeForm();
        form->ED_OPWD->setText(u"FFFFFFFFFFFF"_s);
        form->ED_CARDNO->setText(u"VIP7"_s);
        // The test thread holds the lock for the whole wait, so the write cannot start until the
        // timer releases it.
        std::unique_lock held(cardOperationLock());
        CardSimBench::calls().clear();
        int ticks = 0;
        bool sawDisabled = false;
        bool closed = true;
        QTimer timer;
        // An interval of 0 makes the timer fire on each pass of the event loop that the window
        // runs while the click waits.
        timer.setInterval(0);
        connect(&timer, &QTimer::timeout, this, [&] {
            ++ticks;
            // On the first tick the window reports busy and its three card buttons are disabled,
            // and neither close() nor reject() hides it.
            if (ticks == 1) {
                sawDisabled = form->cardBusy() && !form->RzBitBtn2->isEnabled() &&
                              !form->RzBitBtn4->isEnabled() && !form->RzBitBtn5->isEnabled();
                form->close();
                form->reject();
                closed = !form->isVisible();
            }
            // The reader has not been touched while the lock is held.
            if (ticks == 5 && CardSimBench::calls().isEmpty())
                held.unlock();
        });
        timer.start();
        click(form->RzBitBtn2);
        timer.stop();
        // At least five ticks show that the event loop ran during the click. The lock no longer
        // being held shows that the unlock came from the timer, its only path.
        QVERIFY(ticks >= 5);
        QVERIFY(sawDisabled);
        QVERIFY(!closed);
        QVERIFY(!held.owns_lock());
        QVERIFY(!form->cardBusy());
        QVERIFY(form->RzBitBtn2->isEnabled() && form->RzBitBtn5->isEnabled());
        QCOMPARE(dialogs.shown.size(), 1);
        QCOMPARE(dialogs.shown[0].text, u"写卡完成。"_s);
        // The first eight hex digits are the four characters of VIP7, so the card was written
        // after the lock came free.
        QCOMPARE(bench->m1Block(4).left(8), u"56495037"_s);
    }

    // The window hidden while its card waits for the card lock: the wait ends at once and
    // the window says nothing more; the card is still written once the lock is free, also
    // when the window is gone by then.
    void hidingTheWindowEndsTheWaitButNotTheCard()
    {
        writeSettings("[ICSET]\nIC_ICTYPE=1\nIC_ICPWD=A1A2A3A4A5A6\n");
        bench->placeM1Card(u"blank"_s);
        auto form = makeForm();
        form->ED_OPWD->setText(u"FFFFFFFFFFFF"_s);
        form->ED_CARDNO->setText(u"VIP7"_s);
        std::unique_lock held(cardOperationLock());
        bool busyWhenHidden = false;
        // Fires during the click's wait: it records that the operation was pending, then hides the
        // window.
        QTimer::singleShot(0, form.get(), [&] {
            busyWhenHidden = form->cardBusy();
            form->hide();
        });
        click(form->RzBitBtn2);
        QVERIFY(busyWhenHidden);
        // The click has returned while the lock is still held, and the window is no longer busy
        // and has said nothing.
        QVERIFY(!form->cardBusy());
        QVERIFY(dialogs.shown.isEmpty());
        // The window is destroyed before the lock is freed, so the write has to finish without it.
        form.reset();
        held.unlock();
        // Called after the unlock so that the operation left running in the background can
        // complete before block 4 is checked.
        shopshell::BackgroundWork::finishRetired();
        QCOMPARE(bench->m1Block(4).left(8), u"56495037"_s);
        QVERIFY(dialogs.shown.isEmpty());
    }
};

// Creates the QApplication that the widgets, the clipboard and the input events need, and runs
// every private slot as a test.
QTEST_MAIN(FormMkicTest)
#include "FormMkicTest.moc"
