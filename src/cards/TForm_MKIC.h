#pragma once

#include "cards/CardReaderApi.h"
#include "common/DeviceDialog.h"
#include "common/Dialogs.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace shopshell {

// The card-making window "IC卡制卡": reader settings (saved in section ICSET of set.ini),
// writing one card or a generated batch, and reading a card back. Every card operation
// first reloads the saved settings, so unsaved choices have no effect; only the initial
// password is taken from its field at the moment of the operation.
class TForm_MKIC : public DeviceDialog
{
    Q_OBJECT

public:
    // The program's form: the user's card settings over the shop's, the libraries loaded at
    // start.
    explicit TForm_MKIC(IDialogs& dialogs, QWidget* parent = nullptr);
    // With the settings file and the reader libraries given (tests, other folders).
    TForm_MKIC(IDialogs& dialogs, const CardReaders& readers, const QString& settingsFile,
               QWidget* parent = nullptr);
    ~TForm_MKIC() override;

    // Settings fields, filled by LoadICSettings.
    QString m_strICType;
    QString m_strICRATE;
    QString m_strCOM;
    QString m_strICPWD;

    // False (after showing why) when the settings could not be read.
    bool LoadICSettings();
    void SaveICSettings();
    static bool ContainsChar(const QString& text, const QString& ch);
    // How many characters may be typed into a password field (0: no limit).
    static int lengthLimit(const QLineEdit* edit);

    // Controls, named as the window's design names them.
    QGroupBox* RzGroupBox5 = nullptr;
    QLabel* Label56 = nullptr;
    QComboBox* CB_ICK = nullptr;
    QLabel* Label55 = nullptr;
    QLineEdit* ED_ICPWD = nullptr;
    QLabel* Label53 = nullptr;
    QComboBox* CB_IC = nullptr;
    QLabel* Label54 = nullptr;
    QComboBox* CB_IC_SL = nullptr;
    QPushButton* RzBitBtn1 = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* ED_OPWD = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* ED_CARDNO = nullptr;
    QPushButton* RzBitBtn2 = nullptr;
    QPushButton* RzBitBtn5 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* ED_QNO = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* ED_SNO = nullptr;
    QLabel* Label4 = nullptr;
    QSpinBox* SE_C = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QFrame* Bevel1 = nullptr;
    QListWidget* ListBox1 = nullptr;
    QPushButton* RzBitBtn3 = nullptr;
    QPushButton* RzBitBtn4 = nullptr;

    // Event handlers.
    void FormCreate();
    void CB_ICKChange();
    void RzBitBtn1Click();
    void RzBitBtn2Click();
    void RzBitBtn3Click();
    void RzBitBtn4Click();
    void RzBitBtn5Click();

    // True while a card operation of this window runs.
    bool cardBusy() const { return m_cardBusy; }
    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    TForm_MKIC(IDialogs& dialogs, const CardReaders* readers, const QString& settingsFile,
               const QString& shopSettingsFile, QWidget* parent);
    void buildControls();
    const CardReaders& readers() const;
    static void stripSpacesAndQuotes(QLineEdit* edit);
    static void setLengthLimit(QLineEdit* edit, int limit);
    // Runs a card operation off the window's thread and gives its code; meanwhile this
    // window's events go on (it paints) with its card buttons disabled. Nothing when the
    // window went away or the program quit first (the operation, which owns what it uses,
    // still finishes the card).
    std::optional<int> runCardOperation(std::function<int()> operation);

    // The window's messages, shown over the window itself.
    std::unique_ptr<IDialogs> m_dialogs;
    const CardReaders* m_readers = nullptr; // nullptr: the libraries loaded at start
    QString m_settingsFile;                 // the user's: read first, written by "保存"
    QString m_shopSettingsFile;             // the shop's defaults (empty: none)
    bool m_cardBusy = false;
};

// The one instance while the window exists (nullptr otherwise).
extern TForm_MKIC* Form_MKIC;

// What a failed card operation's code means and what to do about it, shown after the code:
// the refusals this program adds (-107, -108) and every code the reader layer gives.
QString cardResultHint(int code);
// Whether `code` is a refusal made before the reader is opened (-107, -108).
bool isCardRefusal(int code);

} // namespace shopshell
