/*
 * Picks the card backend from the DEVICES/CARDS setting and makes its function tables the ones
 * that card operations use. For the vendor backend, CardLibraryLoader opens the contact and
 * contactless libraries from the program folder and resolves each needed entry point. For PC/SC,
 * the tables from pcscCardReaders() are used, with options taken from the settings. The chosen
 * tables are published through one atomic pointer, which starts at empty tables and which
 * cardReaders() reads from any thread.
 */
#include "CardLibraries.h"

#include "cards/PcscReaders.h"
#include "common/AppDir.h"
#include "common/Profile.h"

#include <QDir>

#include <atomic>

namespace shopshell {

// The file name depends only on the platform; load looks for it in the folder it is given.
QString contactLibraryFileName()
{
#if defined(_WIN32)
    return QStringLiteral("MWIC_32.DLL");
#else
    return QStringLiteral("libmwic_32.so");
#endif
}

QString contactlessLibraryFileName()
{
#if defined(_WIN32)
    return QStringLiteral("mwrf32.dll");
#else
    return QStringLiteral("libmwrf32.so");
#endif
}

namespace {

template <typename Fn>
bool resolve(const DynamicLibrary& lib, const char* name, Fn*& out, const QString& file,
             QString* missing)
{
    // Only the first missing symbol is recorded, because later failures find missing already set.
    out = reinterpret_cast<Fn*>(lib.symbol(name));
    if (!out && missing && missing->isEmpty())
        *missing = file + QStringLiteral(": ") + QString::fromLatin1(name);
    return out != nullptr;
}

bool openLibrary(DynamicLibrary& lib, const QString& folder, const QString& file, QString* missing)
{
    const QString path = QDir(folder).filePath(file);
    QString reason;
    // The reason for an open failure is dropped, and only the file name is reported.
    if (lib.open(path, &reason))
        return true;
    if (missing)
        *missing = file;
    return false;
}

} // namespace

bool CardLibraryLoader::load(const QString& folder, QString* missing)
{
    // Starting from unload means a second load never mixes the tables of two loads.
    unload();
    QString first;
    const QString icFile = contactLibraryFileName();
    const QString rfFile = contactlessLibraryFileName();
    // If the contact library does not open, the contactless one is not tried, and first names the
    // contact file.
    bool ok = openLibrary(m_contact, folder, icFile, &first);
    ok = ok && openLibrary(m_contactless, folder, rfFile, &first);
    if (ok) {
        IcFunctions& ic = m_readers.ic;
        // Using &= still runs every resolve after a failure, but first keeps the earliest name,
        // such as "MWIC_32.DLL: auto_init".
        ok &= resolve(m_contact, "auto_init", ic.auto_init, icFile, &first);
        ok &= resolve(m_contact, "get_status", ic.get_status, icFile, &first);
        ok &= resolve(m_contact, "asc_hex", ic.asc_hex, icFile, &first);
        ok &= resolve(m_contact, "cmp_dvsc", ic.cmp_dvsc, icFile, &first);
        ok &= resolve(m_contact, "swr_dvsc", ic.swr_dvsc, icFile, &first);
        ok &= resolve(m_contact, "swr_eeprom", ic.swr_eeprom, icFile, &first);
        ok &= resolve(m_contact, "srd_eeprom", ic.srd_eeprom, icFile, &first);
        ok &= resolve(m_contact, "dv_beep", ic.dv_beep, icFile, &first);
        ok &= resolve(m_contact, "ic_exit", ic.ic_exit, icFile, &first);
        RfFunctions& rf = m_readers.rf;
        ok &= resolve(m_contactless, "rf_init", rf.rf_init, rfFile, &first);
        ok &= resolve(m_contactless, "rf_card", rf.rf_card, rfFile, &first);
        ok &= resolve(m_contactless, "rf_load_key_hex", rf.rf_load_key_hex, rfFile, &first);
        ok &= resolve(m_contactless, "rf_authentication", rf.rf_authentication, rfFile, &first);
        ok &= resolve(m_contactless, "rf_read_hex", rf.rf_read_hex, rfFile, &first);
        ok &= resolve(m_contactless, "rf_write_hex", rf.rf_write_hex, rfFile, &first);
        ok &= resolve(m_contactless, "rf_beep", rf.rf_beep, rfFile, &first);
        ok &= resolve(m_contactless, "rf_halt", rf.rf_halt, rfFile, &first);
        ok &= resolve(m_contactless, "rf_reset", rf.rf_reset, rfFile, &first);
        ok &= resolve(m_contactless, "rf_exit", rf.rf_exit, rfFile, &first);
    }
    if (!ok) {
        // Clears a partly resolved table, so no table from a failed load is left behind.
        unload();
        if (missing)
            *missing = first;
        return false;
    }
    return true;
}

void CardLibraryLoader::unload()
{
    // The tables are cleared before the libraries close, so they keep no pointer into a closed
    // library.
    m_readers = {};
    m_contactless.close();
    m_contact.close();
}

namespace {

// Default-built empty tables, which card operations see until something else is published.
const CardReaders kNoReaders{};
// Published once by loadCardLibraries; read by card operations on any thread.
std::atomic<const CardReaders*> g_readers{&kNoReaders};

} // namespace

bool loadCardLibraries(QString* missingFile)
{
    // Lives for the rest of the process: the tables point into the loaded libraries.
    static CardLibraryLoader loader;
    // After one success, later calls only publish the loaded tables again, which switches back
    // from PC/SC without reopening anything.
    static bool loaded = false;
    if (loaded) {
        g_readers.store(&loader.readers(), std::memory_order_release);
        return true;
    }
    QString missing;
    // A failed load leaves the published pointer unchanged and reports the missing file or symbol.
    if (!loader.load(appDir(), &missing)) {
        if (missingFile)
            *missingFile = missing;
        return false;
    }
    loaded = true;
    g_readers.store(&loader.readers(), std::memory_order_release);
    return true;
}

CardBackend cardBackendFromSettings(const QString& settingsFile)
{
    const QString value =
        profile::read(settingsFile, QStringLiteral("DEVICES"), QStringLiteral("CARDS"), {})
            .trimmed();
    // The value is trimmed and compared without case, so " Vendor " and "PCSC" both count.
    // Anything else falls to the platform default: vendor on Windows, PC/SC elsewhere.
    if (value.compare(QStringLiteral("vendor"), Qt::CaseInsensitive) == 0)
        return CardBackend::Vendor;
    if (value.compare(QStringLiteral("pcsc"), Qt::CaseInsensitive) == 0)
        return CardBackend::Pcsc;
#if defined(_WIN32)
    return CardBackend::Vendor;
#else
    return CardBackend::Pcsc;
#endif
}

QString unknownCardBackendText(const QString& settingsFile)
{
    const QString value =
        profile::read(settingsFile, QStringLiteral("DEVICES"), QStringLiteral("CARDS"), {})
            .trimmed();
    // Empty or recognized values give "", so a message appears only for a value that was set but
    // not understood.
    if (value.isEmpty() || value.compare(QStringLiteral("vendor"), Qt::CaseInsensitive) == 0 ||
        value.compare(QStringLiteral("pcsc"), Qt::CaseInsensitive) == 0)
        return {};
    // The message names the raw value and the backend that cardBackendFromSettings chose for it.
    const QString used = cardBackendFromSettings(settingsFile) == CardBackend::Vendor
                             ? QStringLiteral("厂商读卡库（vendor）")
                             : QStringLiteral("系统读卡服务（pcsc）");
    return QStringLiteral("设置文件中的 [DEVICES] CARDS=%1 无法识别（应为 vendor 或 pcsc），"
                          "读卡器按%2使用。")
        .arg(value, used);
}

void usePcscCardReaders()
{
    // The release store pairs with the acquire load in cardReaders(), so whoever reads the pointer
    // sees the tables fully built.
    g_readers.store(&pcscCardReaders(), std::memory_order_release);
}

bool loadCardReaders(const QString& settingsFile, QString* missingFile)
{
    if (cardBackendFromSettings(settingsFile) == CardBackend::Vendor)
        return loadCardLibraries(missingFile);
    // The PC/SC options are set before its tables are published, and this path always reports
    // success.
    setPcscOptions(pcscOptionsFromSettings(settingsFile));
    usePcscCardReaders();
    return true;
}

QString cardLibraryMissingText(const QString& missingFile)
{
    // The text for a failed start names the file, or the file and symbol, that load reported.
    return QStringLiteral("无法启动程序，因为缺少 %1。").arg(missingFile);
}

const CardReaders& cardReaders()
{
    // The pointer starts at kNoReaders, and every store shown takes the address of a table.
    return *g_readers.load(std::memory_order_acquire);
}

} // namespace shopshell
