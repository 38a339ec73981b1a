/*
 * Carries out card reads and writes against whichever library tables it is given. The contact card
 * goes through a PSC check, a PSC change and memory access. The M1 card goes through key loading,
 * sector authentication and block access. The two reader helpers open the reader under the
 * process-wide lock, run one operation body and close the reader on every outcome, so each public
 * operation checks its inputs first and then hands a body to a helper. Settings texts become port,
 * baud rate and type, and ReadCardNo ties the settings, the tables and ReadCard together for the
 * page.
 */
#include "CardAccess.h"

#include "cards/CardLibraries.h"
#include "common/Settings.h"
#include "common/SupportLog.h"
#include "common/TextHelpers.h"

#include <QByteArray>

#include <cstring>
#include <mutex>

namespace shopshell {

namespace {

// A library call fails when the low 16 bits of its result are not 0.
bool failed(int32_t result)
{
    // Only the low half counts: 0x00010000 is success, while 1 or 0xFFFF is a failure.
    return (static_cast<uint32_t>(result) & 0xFFFFu) != 0;
}

// Timing and mode arguments handed as they stand to the reader library calls below.
constexpr int32_t kBeepTime = 10;
constexpr int32_t kResetTime = 10;
constexpr int32_t kRfModeAll = 1; // card request mode
constexpr int32_t kKeyA = 0;      // key load and authentication mode
// The number of PSC bytes converted, compared and written in every contact-card PSC call.
constexpr int32_t kPscBytes = 3;
// M1 keys must be exactly 12 hex digits, while contact passwords only need at least 6.
constexpr int kM1PasswordDigits = 12;
constexpr int kContactPasswordDigits = 6;
// The access bytes written with the keys: the card family's factory transport setting.
constexpr const char* kAccessBytes = "ff078069";

// Checks the limits that ReadM1Card can give back: at most M1NumberMaxChars (16) characters, none
// of code 0 and none above 255.
bool m1NumberFits(const QString& cardNo)
{
    if (cardNo.size() > M1NumberMaxChars)
        return false;
    for (const QChar c : cardNo) {
        // Code 0 would end the number early on reading; codes above 255 take more than
        // one byte and would not read back.
        if (c.unicode() == 0 || c.unicode() > 255)
            return false;
    }
    return true;
}

// Runs `body` on an opened M1 reader and closes it on every outcome.
template <typename Body> int withM1Reader(const RfFunctions& rf, int baud, Body body)
{
    // Taken before opening, so a second operation waits until this one has closed the reader.
    const std::lock_guard operation(cardOperationLock());
    // The contactless reader is always opened on port 0.
    const int32_t handle = rf.rf_init(0, baud);
    // A handle of 0 or less means no reader opened, so none of the close calls below are made.
    if (handle <= 0)
        return CardReaderNotOpened;
    int code = CardBadTypeOrError;
    // An exception from the body still reaches the close calls below and becomes -1.
    try {
        code = body(handle);
    } catch (...) {
        code = CardBadTypeOrError;
    }
    // Halt, reset and exit run after every body, whatever code the body gave.
    rf.rf_halt(handle);
    rf.rf_reset(handle, kResetTime);
    rf.rf_exit(handle);
    return code;
}

template <typename Body> int withContactReader(const IcFunctions& ic, int port, int baud, Body body)
{
    const std::lock_guard operation(cardOperationLock());
    // The setting counts ports from 1 and the library from 0: COM1 gives port 1, which is opened
    // as 0.
    const int32_t handle = ic.auto_init(port - 1, baud);
    if (handle <= 0)
        return CardReaderNotOpened;
    int code = CardBadTypeOrError;
    try {
        int32_t status = 0;
        // A failed status query counts as an unopened reader (-100), yet the opened handle is
        // still closed below.
        if (failed(ic.get_status(handle, &status)))
            code = CardReaderNotOpened;
        else
            code = body(handle);
    } catch (...) {
        code = CardBadTypeOrError;
    }
    ic.ic_exit(handle);
    return code;
}

bool loadKeyAndAuthenticate(const RfFunctions& rf, int32_t handle, int32_t sector,
                            const QByteArray& key)
{
    // Key A is loaded for the sector, then the sector is authenticated with it; a failure in
    // either fails the step.
    if (failed(rf.rf_load_key_hex(handle, kKeyA, sector, key.constData())))
        return false;
    return !failed(rf.rf_authentication(handle, kKeyA, sector));
}

bool presentPsc(const IcFunctions& ic, int32_t handle, const QString& password)
{
    // asc_hex is asked for kPscBytes (3) bytes from the ANSI password text into a zeroed buffer.
    unsigned char psc[8] = {};
    const QByteArray ansi = toAnsi(password);
    if (failed(ic.asc_hex(ansi.constData(), psc, kPscBytes)))
        return false;
    return !failed(ic.cmp_dvsc(handle, kPscBytes, psc));
}

} // namespace

std::mutex& cardOperationLock()
{
    // A function-local static, built once on first use even when threads race to it, and shared by
    // both reader helpers.
    static std::mutex lock;
    return lock;
}

int WriteCard(const CardReaders& readers, int cardType, const QString& cardNo, int port, int baud,
              const QString& initialPassword, const QString& makingPassword)
{
    // Any type other than 0 or 1 gives -1 without touching a reader.
    const int code = [&] {
        switch (cardType) {
        case CardTypeContact:
            return WriteContactCard(readers, cardNo, port, baud, initialPassword, makingPassword);
        case CardTypeM1:
            return WriteM1Card(readers, cardNo, port, baud, initialPassword, makingPassword);
        default:
            return int(CardBadTypeOrError);
        }
    }();
    // The code passes through supportlog::cardOperation together with the number and both
    // passwords, and the value it returns is what the caller gets.
    return supportlog::cardOperation("write", cardType, code,
                                     {cardNo, initialPassword, makingPassword});
}

int ReadCard(const CardReaders& readers, int cardType, int port, int baud, const QString& password,
             QString& cardNo)
{
    const int code = [&] {
        switch (cardType) {
        case CardTypeContact:
            return ReadContactCard(readers, port, baud, password, cardNo);
        case CardTypeM1:
            return ReadM1Card(readers, port, baud, password, cardNo);
        default:
            return int(CardBadTypeOrError);
        }
    }();
    // cardNo is handed to the log as it stands after the read, so it is unchanged when the read
    // failed.
    return supportlog::cardOperation("read", cardType, code, {cardNo, password});
}

int WriteM1Card(const CardReaders& readers, const QString& cardNo, int /*port*/, int baud,
                const QString& initialPassword, const QString& makingPassword)
{
    const RfFunctions& rf = readers.rf;
    // All checks run before the lock and the reader: an incomplete table gives -1, a wrong
    // password length gives -108 and a number that does not fit gives -107.
    if (!rf.complete())
        return CardBadTypeOrError;
    if (initialPassword.size() != kM1PasswordDigits || makingPassword.size() != kM1PasswordDigits)
        return CardPasswordLength;
    if (!m1NumberFits(cardNo))
        return CardNumberDoesNotFit;
    try {
        const QByteArray initialKey = toAnsi(initialPassword);
        // The trailer text is the new key (12 digits), then the access bytes (8), then the new key
        // again (12), which makes 32 hex digits, one 16-byte block.
        const QByteArray trailer = toAnsi(makingPassword) + kAccessBytes + toAnsi(makingPassword);
        // The number's digit pairs over the start of a field of 32 "0" digits.
        QByteArray data(32, '0');
        const QByteArray hex = StrToHex(cardNo).toLatin1();
        // Copies hex.size() bytes over the start of the field; the rest stays as '0' digits.
        std::memcpy(data.data(), hex.constData(), static_cast<size_t>(hex.size()));

        return withM1Reader(rf, baud, [&](int32_t handle) {
            uint32_t serial = 0;
            // A card that does not answer the request gives -101 before any key is tried.
            if (failed(rf.rf_card(handle, kRfModeAll, &serial)))
                return int(CardNoCard);
            // Sector 2 trailer first, then sector 1, then the data under the new key.
            if (!loadKeyAndAuthenticate(rf, handle, 2, initialKey))
                return int(CardKeyFailed);
            // In MIFARE Classic the trailer of sector n is block 4n+3: sector 2 gives block 11 and
            // sector 1 gives block 7, and block 4 is the first data block of sector 1.
            if (failed(rf.rf_write_hex(handle, 11, trailer.constData())))
                return int(CardKeyFailed);
            if (!loadKeyAndAuthenticate(rf, handle, 1, initialKey))
                return int(CardKeyFailed);
            if (failed(rf.rf_write_hex(handle, 7, trailer.constData())))
                return int(CardKeyFailed);
            // The library takes the first 12 digits of the trailer: the new key.
            if (!loadKeyAndAuthenticate(rf, handle, 1, trailer))
                return int(CardKeyFailed);
            // Writing the sector 1 trailer replaced its key, which is why sector 1 was
            // authenticated again with the new key just above; a failure at this step gives -106
            // rather than -103.
            if (failed(rf.rf_write_hex(handle, 4, data.constData())))
                return int(CardWriteBlockFailed);
            // The beep is reached only on success, and its result is ignored.
            rf.rf_beep(handle, kBeepTime);
            return int(CardOk);
        });
    } catch (...) {
        // Exceptions from converting the texts end up here as -1.
        return CardBadTypeOrError;
    }
}

int ReadM1Card(const CardReaders& readers, int /*port*/, int baud, const QString& password,
               QString& cardNo)
{
    const RfFunctions& rf = readers.rf;
    if (!rf.complete())
        return CardBadTypeOrError;
    // Unlike the contact card's password, the M1 key must be exactly 12 digits.
    if (password.size() != kM1PasswordDigits)
        return CardPasswordLength;
    try {
        const QByteArray key = toAnsi(password);
        // Filled inside the body and copied to cardNo only on success, so a failed read leaves
        // cardNo as it was.
        QString number;
        const int code = withM1Reader(rf, baud, [&](int32_t handle) {
            uint32_t serial = 0;
            if (failed(rf.rf_card(handle, kRfModeAll, &serial)))
                return int(CardNoCard);
            // Only sector 1 is authenticated, because block 4, which holds the number, lies in it.
            if (!loadKeyAndAuthenticate(rf, handle, 1, key))
                return int(CardKeyFailed);
            char buffer[256] = {};
            if (failed(rf.rf_read_hex(handle, 4, buffer)))
                return int(CardReadBlockFailed);
            // At most 32 hex digits, one block, are taken, even when the buffer has no terminator
            // within them.
            const QString text =
                HexToStr(QString::fromLatin1(buffer, static_cast<qsizetype>(qstrnlen(buffer, 32))));
            // The number ends at the first code 0; since WriteM1Card refuses that code inside a
            // number, it can come only from the padding after it.
            const qsizetype end = text.indexOf(QChar(0));
            number = end < 0 ? text : text.left(end);
            rf.rf_beep(handle, kBeepTime);
            return int(CardOk);
        });
        if (code == CardOk)
            cardNo = number;
        return code;
    } catch (...) {
        return CardBadTypeOrError;
    }
}

int WriteContactCard(const CardReaders& readers, const QString& cardNo, int port, int baud,
                     const QString& initialPassword, const QString& makingPassword)
{
    const IcFunctions& ic = readers.ic;
    if (!ic.complete())
        return CardBadTypeOrError;
    // Contact passwords have a minimum of 6 characters but no maximum.
    if (initialPassword.size() < kContactPasswordDigits ||
        makingPassword.size() < kContactPasswordDigits)
        return CardPasswordLength;
    try {
        // Converting to ANSI and back must give the same text, so characters missing from the code
        // page are refused with -107 before any reader work.
        const QByteArray bytes = toAnsi(cardNo);
        // Only what a read gives back is worth writing: at most 200 bytes, no zero byte,
        // and characters the ANSI code page holds.
        if (bytes.size() > ContactNumberMaxBytes || bytes.contains('\0') ||
            fromAnsi(bytes) != cardNo)
            return CardNumberDoesNotFit;
        const QByteArray newPsc = toAnsi(makingPassword);
        return withContactReader(ic, port, baud, [&](int32_t handle) {
            // The current PSC must match before the card accepts a change.
            if (!presentPsc(ic, handle, initialPassword))
                return int(CardContactFailed);
            // The PSC is changed before the number is written.
            unsigned char psc[8] = {};
            // The new PSC text is converted on the same 3-byte terms that presentPsc uses.
            if (failed(ic.asc_hex(newPsc.constData(), psc, kPscBytes)))
                return int(CardContactFailed);
            if (failed(ic.swr_dvsc(handle, kPscBytes, psc)))
                return int(CardContactFailed);
            // The bytes.size() bytes of the number go to memory address 0, the address that
            // ReadContactCard reads from.
            if (failed(ic.swr_eeprom(handle, 0, static_cast<int32_t>(bytes.size()),
                                     reinterpret_cast<const unsigned char*>(bytes.constData()))))
                return int(CardContactFailed);
            ic.dv_beep(handle, kBeepTime);
            return int(CardOk);
        });
    } catch (...) {
        return CardBadTypeOrError;
    }
}

int ReadContactCard(const CardReaders& readers, int port, int baud, const QString& password,
                    QString& cardNo)
{
    const IcFunctions& ic = readers.ic;
    if (!ic.complete())
        return CardBadTypeOrError;
    if (password.size() < kContactPasswordDigits)
        return CardPasswordLength;
    try {
        QString number;
        const int code = withContactReader(ic, port, baud, [&](int32_t handle) {
            if (!presentPsc(ic, handle, password))
                return int(CardContactFailed);
            unsigned char buffer[256] = {};
            // The full 200 bytes are always read, whatever length was written; the 256-byte buffer
            // holds them with room to spare.
            if (failed(ic.srd_eeprom(handle, 0, ContactNumberMaxBytes, buffer)))
                return int(CardContactFailed);
            // qstrnlen caps the run at 200 bytes, so a card with no zero byte still gives a
            // bounded number.
            const char* bytes = reinterpret_cast<const char*>(buffer);
            // The number ends at the first zero byte. The run is decoded as a whole so a
            // number with double-byte characters reads back as written.
            number = fromAnsi(
                QByteArray(bytes, static_cast<qsizetype>(qstrnlen(bytes, ContactNumberMaxBytes))));
            ic.dv_beep(handle, kBeepTime);
            return int(CardOk);
        });
        if (code == CardOk)
            cardNo = number;
        return code;
    } catch (...) {
        return CardBadTypeOrError;
    }
}

int cardPortFromSetting(const QString& icCom, int defaultPort)
{
    bool ok = false;
    // COM3 gives 3 and COM12 gives 12, while COM or COMx gives defaultPort.
    const int port = icCom.mid(3).toInt(&ok, 10);
    return ok ? port : defaultPort;
}

int cardBaudFromSetting(const QString& icRate)
{
    bool ok = false;
    // 19200 gives 19200, while an empty or non-numeric text gives 9600.
    const int baud = icRate.toInt(&ok, 10);
    return ok ? baud : 9600;
}

bool cardTypeFromSetting(const QString& icType, int* type)
{
    bool ok = false;
    const int value = icType.toInt(&ok, 10);
    // A null type pointer still reports whether the text is a number.
    if (ok && type)
        *type = value;
    return ok;
}

QString ReadCardNo(const CardReaders& readers, const QString& settingsFile,
                   const QString& defaultCardType, const QString& shopSettingsFile)
{
    try {
        const ICSettings s =
            ReadICSettings(settingsFile, shopSettingsFile,
                           ICSettings{defaultCardType, QStringLiteral("9600"),
                                      QStringLiteral("COM1"), QStringLiteral("FFFFFFFFFFFF")});
        int type = 0;
        // A type text that is no number, an empty one included, gives "" without opening a reader.
        if (!cardTypeFromSetting(s.icType, &type))
            return {};
        QString number;
        // The port falls back to 0 here when icCom holds no number, and any result other than 0
        // gives "".
        if (ReadCard(readers, type, cardPortFromSetting(s.icCom, 0), cardBaudFromSetting(s.icRate),
                     s.icPwd, number) != CardOk)
            return {};
        return number;
    } catch (...) {
        // Exceptions from reading the settings also end as "".
        return {};
    }
}

QString ReadCardNo(const QString& defaultCardType)
{
    try {
        // Uses the tables that cardReaders() has published at call time, with the user's settings
        // file first and the shop's for missing keys.
        return ReadCardNo(cardReaders(), userSettingsFile(), defaultCardType, settingsFile());
    } catch (...) {
        return {};
    }
}

} // namespace shopshell
