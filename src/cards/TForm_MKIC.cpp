/*
 * The card-making window: it lays out its controls by fixed positions, filters what may go into
 * the number and password fields, and loads the reader settings from the user's file over the
 * shop's. Each card button reloads those settings and then hands a write or read to
 * runCardOperation, which runs it off the window's thread with the card buttons disabled and the
 * window unclosable until it ends. A batch is made in two steps: RzBitBtn3Click fills ListBox1
 * with generated numbers, and RzBitBtn4Click writes each entry, pausing on a message per card.
 * Failure codes become readable text through cardResultHint.
 */
#include "TForm_MKIC.h"

#include "cards/CardAccess.h"
#include "cards/CardLibraries.h"
#include "common/BackgroundWork.h"
#include "common/Profile.h"
#include "common/Settings.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QValidator>

using namespace Qt::StringLiterals;

namespace shopshell {

// Set by the constructor and cleared by the destructor only while it still points to that window,
// so destroying an older window leaves a newer one's pointer in place.
TForm_MKIC* Form_MKIC = nullptr;

namespace {

// Default passwords: six digits go with type index 0 (contact), twelve with index 1 (M1), as
// CB_ICKChange sets them.
const QString kSixF = u"FFFFFF"_s;
const QString kTwelveF = u"FFFFFFFFFFFF"_s;
// Appended to every per-card message of a batch, so each message also asks for the next card.
const QString kNextCard = u",现在请放入下一张卡然后点击确定。"_s;
// The button kind's standard size, for buttons the layout gives no size.
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
// The password fields' length limit. QLineEdit's own limit would also cut a longer text
// that the form puts there (the saved twelve-digit password under a six-digit limit).
constexpr const char* kLimitProperty = "shopshellLengthLimit";

// Plain text, so a label's text is never read as rich text; only a position is given, so
// adjustSize sizes the label to its text.
QLabel* makeLabel(QWidget* parent, const QString& text, int x, int y, const char* name)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QLatin1String(name));
    label->move(x, y);
    label->adjustSize();
    return label;
}

QLineEdit* makeEdit(QWidget* parent, int x, int y, int w, int h, const char* name)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setGeometry(x, y, w, h);
    return edit;
}

// Not editable, so only the listed items can be chosen; a saved value missing from the list makes
// findText give -1 and leaves no selection.
QComboBox* makeList(QWidget* parent, const QStringList& items, int x, int y, int w, int h,
                    const char* name)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QLatin1String(name));
    combo->setEditable(false);
    combo->addItems(items);
    combo->setGeometry(x, y, w, h);
    return combo;
}

QPushButton* makeButton(QWidget* parent, const QString& text, int x, int y, int w, int h,
                        const char* name)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(x, y, w, h);
    // Highlighted under the mouse, drawn flat rather than with the system theme.
    button->setFlat(false);
    // Not auto-default, so pressing Enter in a field does not click the button.
    button->setAutoDefault(false);
    button->setStyleSheet(u"QPushButton { border: 1px solid #8a8a8a; background: #f0f0f0; }"
                          "QPushButton:hover { background: #dcebfc; border-color: #3c7fb1; }"
                          "QPushButton:disabled { color: #a0a0a0; }"_s);
    return button;
}

// Both letter cases are accepted; the password fields use this for typing and for insertions.
bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// Holds a field's character filter and length limit for whatever the user puts into it:
// typed, pasted (keys, context menu, middle button), dropped or from an input method. Of
// the inserted characters only the allowed ones are kept, and only as many as the length
// limit leaves room for. Deletions and text the form sets (setText, not marked as modified)
// are left as they are.
class InsertFilter final : public QValidator
{
public:
    // m_previous starts as the field's current text and is refreshed after every change, also
    // after setText, so validate always compares against the text as it was before this edit.
    InsertFilter(QLineEdit* edit, bool (*allowed)(QChar))
        : QValidator(edit), m_edit(edit), m_allowed(allowed), m_previous(edit->text())
    {
        connect(edit, &QLineEdit::textChanged, this, [this] { m_previous = m_edit->text(); });
    }

    // Works out what was inserted from the longest common prefix and then the longest common
    // suffix, which may not overlap the prefix; the middle of the new text is the insertion.
    // Example with limit 6, hex filter: before "12AB", pasting "9G3F" after "12" gives input
    // "129G3FAB", prefix 2, suffix 2, inserted "9G3F", kept 4; '9' is taken, 'G' dropped, '3'
    // taken, then 4+2 reaches 6 and 'F' is cut, so input becomes "1293AB" with the cursor at 4. It
    // never rejects: it only rewrites.
    State validate(QString& input, int& pos) const override
    {
        // setText clears the modified flag, so text the form puts in passes untouched even when it
        // is longer than the limit.
        if (!m_edit->isModified())
            return Acceptable;
        const QString& before = m_previous;
        qsizetype prefix = 0;
        while (prefix < before.size() && prefix < input.size() && before[prefix] == input[prefix])
            ++prefix;
        qsizetype suffix = 0;
        while (suffix < before.size() - prefix && suffix < input.size() - prefix &&
               before[before.size() - 1 - suffix] == input[input.size() - 1 - suffix])
            ++suffix;
        const QString inserted = input.mid(prefix, input.size() - prefix - suffix);
        // A pure deletion leaves nothing inserted and is accepted as it is.
        if (inserted.isEmpty())
            return Acceptable;
        const qsizetype kept = prefix + suffix;
        const int limit = TForm_MKIC::lengthLimit(m_edit);
        QString taken;
        for (const QChar c : inserted) {
            // The limit is checked before each character; dropped characters take no room.
            if (limit > 0 && kept + taken.size() >= limit)
                break;
            if (m_allowed(c))
                taken.append(c);
        }
        // When every inserted character survives, input and cursor stay as the user made them.
        if (taken == inserted)
            return Acceptable;
        input = input.left(prefix) + taken + input.right(suffix);
        pos = int(prefix + taken.size());
        return Acceptable;
    }

private:
    QLineEdit* m_edit;
    bool (*m_allowed)(QChar);
    QString m_previous;
};

// The filter of ED_SNO, the batch's start number.
bool isDecimalDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// The message for a value that does not parse as an integer, quoting the value.
QString notANumber(const QString& text)
{
    return u"\"%1\" 不是有效的整数"_s.arg(text);
}

} // namespace

// The two refusals get their own full sentences; a known reader failure becomes
// "cause，请check后重试。", e.g. CardNoCard gives "未检测到卡片，请把卡片放到刷卡器上后重试。"; any other code gets the
// general advice.
QString cardResultHint(int code)
{
    switch (code) {
    case CardNumberDoesNotFit:
        return u"卡号无法完整写入卡片（M1卡最多16个字符且不能含汉字，接触式IC卡最多200字节）"_s;
    case CardPasswordLength:
        return u"密码长度不正确（M1卡需12位，接触式IC卡至少6位十六进制数字）"_s;
    default:
        break;
    }
    // A failure of the reader or the card: what went wrong, then what to check before
    // trying again.
    struct Failure
    {
        int code;
        const char16_t* cause;
        const char16_t* check;
    };
    static constexpr Failure kFailures[] = {
        {CardBadTypeOrError, u"刷卡器程序未载入或读写出错", u"检查刷卡器类型和驱动"},
        {CardReaderNotOpened, u"未找到刷卡器或无法打开", u"检查刷卡器的连接、端口和通信速率"},
        {CardNoCard, u"未检测到卡片", u"把卡片放到刷卡器上"},
        {CardContactFailed, u"卡片密码不对或卡片读写出错",
         u"检查卡片类型、会员卡初始密码和制卡密码"},
        {CardKeyFailed, u"卡片密钥不对", u"检查会员卡初始密码和制卡密码"},
        {CardReadBlockFailed, u"读取卡片数据出错", u"把卡片放稳"},
        {CardWriteBlockFailed, u"写入卡片数据出错", u"把卡片放稳"},
    };
    for (const Failure& f : kFailures) {
        if (f.code == code)
            return u"%1，请%2后重试。"_s.arg(QString::fromUtf16(f.cause),
                                             QString::fromUtf16(f.check));
    }
    return u"未知错误，请重试；仍然失败请检查刷卡器和卡片。"_s;
}

// The batch uses this to show a refusal's sentence as it is and wrap any other failure with its
// code.
bool isCardRefusal(int code)
{
    return code == CardNumberDoesNotFit || code == CardPasswordLength;
}

// "保存" writes the user's own card settings; the shop's (admin) ones fill what the user has
// not set.
TForm_MKIC::TForm_MKIC(IDialogs& dialogs, QWidget* parent)
    : TForm_MKIC(dialogs, nullptr, userSettingsFile(), settingsFile(), parent)
{
}

TForm_MKIC::TForm_MKIC(IDialogs& dialogs, const CardReaders& readers,
                       const QString& settingsFilePath, QWidget* parent)
    : TForm_MKIC(dialogs, &readers, settingsFilePath, QString(), parent)
{
}

// Form_MKIC is set first; buildControls must run before FormCreate, which selects items in the
// lists and fills the fields it creates.
TForm_MKIC::TForm_MKIC(IDialogs& dialogs, const CardReaders* readers,
                       const QString& settingsFilePath, const QString& shopSettingsFilePath,
                       QWidget* parent)
    : DeviceDialog(parent), m_dialogs(dialogs.over(this)), m_readers(readers),
      m_settingsFile(settingsFilePath), m_shopSettingsFile(shopSettingsFilePath)
{
    Form_MKIC = this;
    buildControls();
    FormCreate();
}

TForm_MKIC::~TForm_MKIC()
{
    if (Form_MKIC == this)
        Form_MKIC = nullptr;
}

// m_readers is null only when the program's own constructor was used; then the tables loaded at
// start are used.
const CardReaders& TForm_MKIC::readers() const
{
    return m_readers ? *m_readers : cardReaders();
}

void TForm_MKIC::buildControls()
{
    setObjectName(u"Form_MKIC"_s);
    setWindowTitle(u"IC卡制卡"_s);
    QFont font(u"宋体"_s);
    font.setPixelSize(12);
    setFont(font);
    setFixedFrame(439, 445);
    // The size is fixed by now, so the window is centred on its screen's usable area with its
    // final size.
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());

    RzGroupBox5 = new QGroupBox(u"刷卡器设置"_s, this);
    RzGroupBox5->setObjectName(u"RzGroupBox5"_s);
    // Its rows start below the title, so the frame and the title run around them.
    RzGroupBox5->setGeometry(9, 7, 424, 72);
    Label56 = makeLabel(RzGroupBox5, u"类型："_s, 8, 26, "Label56");
    CB_ICK = makeList(RzGroupBox5, {u"接触式IC卡"_s, u"非接触M1卡"_s}, 46, 22, 107, 20, "CB_ICK");
    CB_ICK->setCurrentIndex(0);
    Label55 = makeLabel(RzGroupBox5, u"制卡密码："_s, 168, 26, "Label55");
    ED_ICPWD = makeEdit(RzGroupBox5, 231, 23, 114, 18, "ED_ICPWD");
    // Until FormCreate applies a saved type, the field starts with the twelve-digit limit and the
    // twelve-F password, though index 0 is selected.
    setLengthLimit(ED_ICPWD, 12);
    ED_ICPWD->setText(kTwelveF);
    Label53 = makeLabel(RzGroupBox5, u"端口："_s, 8, 50, "Label53");
    // "USB" at index 0, then COM1 to COM9 at indexes 1 to 9.
    QStringList ports{u"USB"_s};
    for (int i = 1; i <= 9; ++i)
        ports.append(u"COM"_s + QString::number(i));
    CB_IC = makeList(RzGroupBox5, ports, 45, 46, 108, 20, "CB_IC");
    Label54 = makeLabel(RzGroupBox5, u"通信速率："_s, 168, 50, "Label54");
    CB_IC_SL = makeList(RzGroupBox5,
                        {u"110"_s, u"300"_s, u"600"_s, u"1200"_s, u"2400"_s, u"4800"_s, u"9600"_s,
                         u"14400"_s, u"19200"_s, u"38400"_s, u"56000"_s, u"57600"_s, u"115200"_s,
                         u"128000"_s, u"256000"_s},
                        231, 46, 114, 20, "CB_IC_SL");
    // Index 6 is "9600".
    CB_IC_SL->setCurrentIndex(6);
    RzBitBtn1 = makeButton(RzGroupBox5, u"保存"_s, 355, 21, 57, 45, "RzBitBtn1");

    Label5 = makeLabel(this, u"会员卡初始密码："_s, 8, 85, "Label5");
    ED_OPWD = makeEdit(this, 106, 81, 127, 20, "ED_OPWD");
    // No limit is set here, so lengthLimit is 0 and typing is unlimited until FormCreate or
    // CB_ICKChange sets one.
    ED_OPWD->setText(kSixF);

    GroupBox1 = new QGroupBox(u"单个制卡"_s, this);
    GroupBox1->setObjectName(u"GroupBox1"_s);
    GroupBox1->setGeometry(8, 112, 425, 57);
    Label1 = makeLabel(GroupBox1, u"会员卡号："_s, 16, 24, "Label1");
    ED_CARDNO = makeEdit(GroupBox1, 80, 20, 153, 18, "ED_CARDNO");
    RzBitBtn2 =
        makeButton(GroupBox1, u"单个制卡"_s, 246, 17, kButtonWidth, kButtonHeight, "RzBitBtn2");
    RzBitBtn5 = makeButton(GroupBox1, u"读卡"_s, 334, 17, kButtonWidth, kButtonHeight, "RzBitBtn5");

    GroupBox2 = new QGroupBox(u"批量制卡"_s, this);
    GroupBox2->setObjectName(u"GroupBox2"_s);
    GroupBox2->setGeometry(8, 184, 425, 257);
    Label2 = makeLabel(GroupBox2, u"卡号前缀："_s, 16, 24, "Label2");
    ED_QNO = makeEdit(GroupBox2, 80, 21, 33, 21, "ED_QNO");
    // The prefix takes up to five characters of any kind; it has no filter.
    ED_QNO->setMaxLength(5);
    Label3 = makeLabel(GroupBox2, u"起始编码："_s, 120, 24, "Label3");
    ED_SNO = makeEdit(GroupBox2, 184, 21, 41, 21, "ED_SNO");
    Label4 = makeLabel(GroupBox2, u"数量："_s, 228, 24, "Label4");
    SE_C = new QSpinBox(GroupBox2);
    SE_C->setObjectName(u"SE_C"_s);
    SE_C->setGeometry(266, 20, 55, 21);
    // The number of entries generated; 0 generates none.
    SE_C->setRange(0, 50000);
    SE_C->setValue(0);
    CheckBox1 = new QCheckBox(u"逢4跳过"_s, GroupBox2);
    CheckBox1->setObjectName(u"CheckBox1"_s);
    CheckBox1->setGeometry(16, 48, 73, 18);
    CheckBox2 = new QCheckBox(u"逢7跳过"_s, GroupBox2);
    CheckBox2->setObjectName(u"CheckBox2"_s);
    CheckBox2->setGeometry(104, 48, 73, 18);
    Bevel1 = new QFrame(GroupBox2);
    Bevel1->setObjectName(u"Bevel1"_s);
    Bevel1->setFrameShape(QFrame::HLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    Bevel1->setGeometry(16, 69, 305, 9);
    ListBox1 = new QListWidget(GroupBox2);
    ListBox1->setObjectName(u"ListBox1"_s);
    ListBox1->setGeometry(16, 80, 305, 161);
    // Uniform items with a fixed 12-pixel row keep the long generated lists compact.
    ListBox1->setUniformItemSizes(true);
    ListBox1->setStyleSheet(u"QListWidget::item { height: 12px; }"_s);
    RzBitBtn3 = makeButton(GroupBox2, u"生成编码"_s, 334, 17, kButtonWidth, 54, "RzBitBtn3");
    RzBitBtn4 =
        makeButton(GroupBox2, u"批量制卡"_s, 334, 217, kButtonWidth, kButtonHeight, "RzBitBtn4");

    // The event filter stops unwanted typed characters; the validators below catch pastes, drops
    // and input-method text, with the same character sets.
    ED_SNO->installEventFilter(this);
    ED_OPWD->installEventFilter(this);
    ED_ICPWD->installEventFilter(this);
    ED_SNO->setValidator(new InsertFilter(ED_SNO, isDecimalDigit));
    ED_OPWD->setValidator(new InsertFilter(ED_OPWD, isHexDigit));
    ED_ICPWD->setValidator(new InsertFilter(ED_ICPWD, isHexDigit));
    // On every change, spaces and apostrophes are removed from these three fields; the card number
    // has no other filter.
    connect(ED_OPWD, &QLineEdit::textChanged, this, [this] { stripSpacesAndQuotes(ED_OPWD); });
    connect(ED_CARDNO, &QLineEdit::textChanged, this, [this] { stripSpacesAndQuotes(ED_CARDNO); });
    connect(ED_ICPWD, &QLineEdit::textChanged, this, [this] { stripSpacesAndQuotes(ED_ICPWD); });
    // Only a choice the user makes resets the passwords, not one the form makes.
    connect(CB_ICK, &QComboBox::activated, this, [this] { CB_ICKChange(); });
    connect(RzBitBtn1, &QPushButton::clicked, this, [this] { RzBitBtn1Click(); });
    connect(RzBitBtn2, &QPushButton::clicked, this, [this] { RzBitBtn2Click(); });
    connect(RzBitBtn3, &QPushButton::clicked, this, [this] { RzBitBtn3Click(); });
    connect(RzBitBtn4, &QPushButton::clicked, this, [this] { RzBitBtn4Click(); });
    connect(RzBitBtn5, &QPushButton::clicked, this, [this] { RzBitBtn5Click(); });
}

// Only a one-character ch is looked for; any other length gives false. Example: ("147", "4") gives
// true.
bool TForm_MKIC::ContainsChar(const QString& text, const QString& ch)
{
    if (ch.size() != 1)
        return false;
    return text.contains(ch.at(0));
}

// The cursor moves left by the removed characters that stood before it. Example: "A B'C" with the
// cursor at 5 becomes "ABC" with the cursor at 3. The setText here fires textChanged again, and
// the early return on the cleaned text ends that second call.
void TForm_MKIC::stripSpacesAndQuotes(QLineEdit* edit)
{
    QString text = edit->text();
    if (!text.contains(u' ') && !text.contains(u'\''))
        return;
    const int cursor = edit->cursorPosition();
    const int removedBefore = int(text.left(cursor).count(u' ') + text.left(cursor).count(u'\''));
    text.remove(u' ');
    text.remove(u'\'');
    edit->setText(text);
    edit->setCursorPosition(cursor - removedBefore);
}

bool TForm_MKIC::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress &&
        (watched == ED_SNO || watched == ED_OPWD || watched == ED_ICPWD)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const QString text = key->text();
        // Control keys (backspace) and editing shortcuts (Ctrl+V, ...) pass: what a shortcut
        // inserts goes through the field's insert filter. Of the typed characters only
        // digits, and for the passwords the hexadecimal letters.
        const bool shortcut =
            key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        // Characters below 0x20 (backspace, Enter) pass, as do empty texts of arrow and function
        // keys.
        if (!shortcut && !text.isEmpty() && text.at(0).unicode() >= 0x20) {
            const QChar c = text.at(0);
            const bool allowed = watched == ED_SNO ? (c >= u'0' && c <= u'9') : isHexDigit(c);
            // A key carrying more than one character is refused whole, since only the first one is
            // checked.
            if (!allowed || text.size() > 1)
                return true;
            // The length limit stops typing only; a longer text set by the form stays.
            const auto* edit = static_cast<QLineEdit*>(watched);
            const int limit = lengthLimit(edit);
            // A typed character replaces the selection, so the room counts the text without it.
            // Example: limit 6, "FFFFFF" with two selected gives 4, and the key passes.
            if (limit > 0 && edit->text().size() - edit->selectedText().size() >= limit)
                return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// A field without the property gives 0, meaning no limit.
int TForm_MKIC::lengthLimit(const QLineEdit* edit)
{
    return edit->property(kLimitProperty).toInt();
}

void TForm_MKIC::setLengthLimit(QLineEdit* edit, int limit)
{
    edit->setProperty(kLimitProperty, limit);
}

// Fills the four m_str fields only when reading succeeds; on failure they keep their previous
// values. The last argument gives the defaults: type "0", rate "9600", port "COM0", the twelve-F
// password.
bool TForm_MKIC::LoadICSettings()
{
    ICSettings s;
    try {
        s = ReadICSettings(m_settingsFile, m_shopSettingsFile,
                           ICSettings{u"0"_s, u"9600"_s, u"COM0"_s, kTwelveF});
    } catch (const std::exception& e) {
        // A settings file that cannot be read (a link or a FIFO in its place, say): the
        // message names it, and the operation that needed the settings does not run.
        m_dialogs->error(QString::fromUtf8(e.what()));
        return false;
    }
    m_strICType = s.icType;
    m_strICRATE = s.icRate;
    m_strCOM = s.icCom;
    m_strICPWD = s.icPwd;
    return true;
}

// Writes the window's current choices only to the user's file: the type as its list index, the
// rate and port as their shown text, the making password as typed. The shop's file is never
// written.
void TForm_MKIC::SaveICSettings()
{
    try {
        WriteICSettings(m_settingsFile,
                        ICSettings{QString::number(CB_ICK->currentIndex()), CB_IC_SL->currentText(),
                                   CB_IC->currentText(), ED_ICPWD->text()});
    } catch (const std::exception& e) {
        m_dialogs->error(QString::fromLocal8Bit(e.what()));
        return;
    }
    m_dialogs->information(u"保存完毕"_s, kCaptionInfo);
}

// Port, rate and password are applied before the type, so a type that is not a number still leaves
// those three shown. An out-of-range type selects nothing and leaves the limits as they were;
// limits are set without touching the text, so a longer saved password stays.
void TForm_MKIC::FormCreate()
{
    // Unreadable settings are reported; the window still opens, with its lists as designed.
    if (!LoadICSettings())
        return;
    CB_IC->setCurrentIndex(CB_IC->findText(m_strCOM, Qt::MatchExactly));
    CB_IC_SL->setCurrentIndex(CB_IC_SL->findText(m_strICRATE, Qt::MatchExactly));
    ED_ICPWD->setText(m_strICPWD);
    int type = 0;
    if (!cardTypeFromSetting(m_strICType, &type)) {
        // The window still opens, with the type list and limits as designed.
        m_dialogs->error(notANumber(m_strICType));
        return;
    }
    CB_ICK->setCurrentIndex(type >= 0 && type < CB_ICK->count() ? type : -1);
    if (CB_ICK->currentIndex() == 0) {
        setLengthLimit(ED_ICPWD, 6);
        setLengthLimit(ED_OPWD, 6);
    } else if (CB_ICK->currentIndex() == 1) {
        setLengthLimit(ED_ICPWD, 12);
        setLengthLimit(ED_OPWD, 12);
    }
}

// Both password fields get the chosen type's limit and its all-F default; setText does not mark
// them modified, so the insert filter leaves the new text alone.
void TForm_MKIC::CB_ICKChange()
{
    if (CB_ICK->currentIndex() == 0) {
        setLengthLimit(ED_ICPWD, 6);
        ED_ICPWD->setText(kSixF);
        setLengthLimit(ED_OPWD, 6);
        ED_OPWD->setText(kSixF);
    } else if (CB_ICK->currentIndex() == 1) {
        setLengthLimit(ED_ICPWD, 12);
        ED_ICPWD->setText(kTwelveF);
        setLengthLimit(ED_OPWD, 12);
        ED_OPWD->setText(kTwelveF);
    }
}

// The enabled state of each button is recorded and restored as it was, so a button its caller
// disabled (RzBitBtn2 during a single write) stays disabled until that caller re-enables it.
// m_cardBusy makes reject and closeEvent refuse while the operation runs. Any exception becomes
// CardBadTypeOrError. The QPointer shows whether the window was deleted during the wait; then
// neither the buttons nor the flag are touched.
std::optional<int> TForm_MKIC::runCardOperation(std::function<int()> operation)
{
    // No second card operation may start from this window while one runs: the card
    // buttons (and the list a batch works through) wait disabled.
    QPushButton* const buttons[] = {RzBitBtn2, RzBitBtn3, RzBitBtn4, RzBitBtn5};
    bool wasEnabled[std::size(buttons)] = {};
    for (size_t i = 0; i < std::size(buttons); ++i) {
        wasEnabled[i] = buttons[i]->isEnabled();
        buttons[i]->setEnabled(false);
    }
    m_cardBusy = true;
    // The window keeps painting while the reader works or waits for the card lock.
    const QPointer<TForm_MKIC> self(this);
    std::optional<int> code;
    try {
        code = runAndWait<int>(this, std::move(operation));
    } catch (...) {
        code = CardBadTypeOrError;
    }
    if (!self)
        return std::nullopt; // destroyed meanwhile: nothing of it is touched
    m_cardBusy = false;
    for (size_t i = 0; i < std::size(buttons); ++i)
        buttons[i]->setEnabled(wasEnabled[i]);
    return code;
}

// Escape and the dialog's own rejection come here; while a card is in hand they do nothing.
void TForm_MKIC::reject()
{
    // Closing waits until the card in hand is finished.
    if (!m_cardBusy)
        QDialog::reject();
}

void TForm_MKIC::closeEvent(QCloseEvent* event)
{
    if (m_cardBusy) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TForm_MKIC::RzBitBtn1Click()
{
    SaveICSettings();
}

// The button is disabled before the settings are read and re-enabled on every exit except when the
// window went away. A type that is not a number returns silently here; FormCreate is where that is
// reported.
void TForm_MKIC::RzBitBtn2Click()
{
    if (ED_CARDNO->text().isEmpty()) {
        m_dialogs->information(u"请录入卡号"_s, kCaptionInfo);
        ED_CARDNO->setFocus();
        return;
    }
    RzBitBtn2->setEnabled(false);
    if (!LoadICSettings()) {
        RzBitBtn2->setEnabled(true);
        return;
    }
    const int port = cardPortFromSetting(m_strCOM, 0);
    const int baud = cardBaudFromSetting(m_strICRATE);
    int type = 0;
    if (!cardTypeFromSetting(m_strICType, &type)) {
        RzBitBtn2->setEnabled(true);
        return;
    }
    const CardReaders& tables = readers();
    const QString cardNo = ED_CARDNO->text();
    const QString initialPassword = ED_OPWD->text();
    const QString makingPassword = m_strICPWD;
    // Everything the operation needs is copied, with a pointer to the tables, so it reads no field
    // of the window once started.
    const std::optional<int> done = runCardOperation([=, tables = &tables] {
        return WriteCard(*tables, type, cardNo, port, baud, initialPassword, makingPassword);
    });
    if (!done)
        return; // the window is going: the card is finished off the window's thread
    const int code = *done;
    RzBitBtn2->setEnabled(true);
    if (code != CardOk) {
        m_dialogs->information(
            u"写卡失败 :"_s + QString::number(code) + u"，"_s + cardResultHint(code), kCaptionInfo);
        return;
    }
    m_dialogs->information(u"写卡完成。"_s, kCaptionInfo);
    // The number is cleared only after a successful write, ready for the next card.
    ED_CARDNO->clear();
}

// Uses the saved type, port and rate but the initial password from its field; a type that is not a
// number returns without a message.
void TForm_MKIC::RzBitBtn5Click()
{
    if (!LoadICSettings())
        return;
    const int port = cardPortFromSetting(m_strCOM, 0);
    const int baud = cardBaudFromSetting(m_strICRATE);
    int type = 0;
    if (!cardTypeFromSetting(m_strICType, &type))
        return;
    // Shared, so the string the read fills outlives this call if the window is destroyed while the
    // read still runs: the lambda holds its own copy of the pointer.
    const auto number = std::make_shared<QString>();
    // The read presents the initial password, not the card-making password.
    const CardReaders& tables = readers();
    const QString password = ED_OPWD->text();
    const std::optional<int> done = runCardOperation(
        [=, tables = &tables] { return ReadCard(*tables, type, port, baud, password, *number); });
    if (!done)
        return;
    const int code = *done;
    if (code == CardOk) {
        m_dialogs->information(*number, u"卡号"_s);
        return;
    }
    m_dialogs->information(u"读取失败 :"_s + QString::number(code) + u"，"_s + cardResultHint(code),
                           kCaptionInfo);
}

// Leading zeros are kept as written and the rest counted up. Example: prefix "VIP", start "0098",
// count 3 gives VIP0098, VIP0099, VIP00100. Skipped numbers still use up the count: from 13 with
// count 3 and skip-4, only 13 and 15 are listed.
void TForm_MKIC::RzBitBtn3Click()
{
    ListBox1->clear();
    const QString start = ED_SNO->text();
    if (start.isEmpty())
        return;
    qsizetype zeros = 0;
    while (zeros < start.size() && start.at(zeros) == u'0')
        ++zeros;
    const QString zeroRun = start.left(zeros);
    const QString numberPart = start.mid(zeros);
    const int count = SE_C->value();
    for (int k = 0; k < count; ++k) {
        bool ok = false;
        // A start made only of zeros, or beyond the int range, fails here on the first pass,
        // before any entry is added.
        const int base = numberPart.toInt(&ok, 10);
        if (!ok) {
            // The entries made so far stay.
            m_dialogs->error(notANumber(numberPart));
            return;
        }
        // 64 bits, so a start near the 32-bit limit counts on instead of wrapping.
        const qint64 n = qint64(base) + k;
        const QString digits = QString::number(n);
        if (CheckBox1->isChecked() && ContainsChar(digits, u"4"_s))
            continue;
        if (CheckBox2->isChecked() && ContainsChar(digits, u"7"_s))
            continue;
        ListBox1->addItem(ED_QNO->text() + zeroRun + digits);
    }
}

// The settings are read once, before the confirmation; each list entry is then written by its own
// runCardOperation, and the message shown after each card is the pause for putting the next one on
// the reader. Port 1, not 0, is passed as cardPortFromSetting's second argument here.
void TForm_MKIC::RzBitBtn4Click()
{
    if (!LoadICSettings())
        return;
    const int port = cardPortFromSetting(m_strCOM, 1);
    const QString initialPassword = ED_OPWD->text();
    if (m_dialogs->question(u"您确定是否准备批量制卡？"_s, IDialogs::Buttons::OkCancel,
                            kCaptionInfo) != IDialogs::Answer::Ok)
        return;
    RzBitBtn4->setEnabled(false);
    const int count = ListBox1->count();
    int written = 0;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        int type = 0;
        // A type that is not a number stops the batch; the summary is still shown.
        if (!cardTypeFromSetting(m_strICType, &type))
            break;
        const QString entry = ListBox1->item(i)->text();
        const CardReaders& tables = readers();
        const int baud = cardBaudFromSetting(m_strICRATE);
        const QString makingPassword = m_strICPWD;
        const std::optional<int> done = runCardOperation([=, tables = &tables] {
            return WriteCard(*tables, type, entry, port, baud, initialPassword, makingPassword);
        });
        // The window went away: no widget is touched and the remaining entries are not written.
        if (!done)
            return;
        const int code = *done;
        if (code == CardOk) {
            ++written;
            m_dialogs->information(entry + u" 写卡完成"_s + kNextCard, kCaptionInfo);
        } else {
            ++failed;
            // A refusal names its reason at once; a reader failure keeps its fixed words
            // with the reason after them.
            QString reason = cardResultHint(code);
            // A reader failure keeps its code: "操作失败（code，hint）", with the hint's final "。"
            // removed so the bracket closes the sentence.
            if (!isCardRefusal(code)) {
                if (reason.endsWith(u'。'))
                    reason.chop(1);
                reason = u"操作失败（"_s + QString::number(code) + u"，"_s + reason + u"）"_s;
            }
            m_dialogs->information(entry + u" 写卡失败 :"_s + reason + kNextCard, kCaptionInfo);
        }
    }
    RzBitBtn4->setEnabled(true);
    // The batch's end, with what came of it.
    m_dialogs->information(
        u"批量制卡结束：共%1张，成功%2张，失败%3张。"_s.arg(count).arg(written).arg(failed),
        kCaptionInfo);
}

} // namespace shopshell
