/*
 * Backs the card-reader bench that the card tests use. Each bench copies the simulated reader
 * libraries into its own temporary folder, loads them, and publishes their function tables through
 * g_real. Code under test gets kRecording instead. Each of its entries appends a text line to
 * calls(), returns a value from forced() when the call's name is listed there, and otherwise
 * forwards to g_real, passing the result through finish(). The two open calls also store the
 * handle they return, so later log lines can show it as "h". The constructor resets the shared
 * statics, so a newer bench takes them over; the remaining methods read and rewrite the
 * simulator's JSON state file.
 */
#include "CardSimBench.h"

#include "TestPaths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace shopshell::test {

namespace {

// The tables the recording functions forward to. The constructor sets them from the loader and the
// destructor empties them.
CardReaders g_real;
// Handle returned by the last rf_init or auto_init, forced or real. Both readers share it, so only
// the latest open shows as "h".
int32_t g_handle = 0;

// Keeps log lines stable across runs: the current handle prints as "h" and any other as its
// number, so a stale handle 3 after an open that returned 5 prints "3".
QString h(int32_t handle)
{
    return handle == g_handle ? QStringLiteral("h") : QString::number(handle);
}

// Applies the highBits() option by OR-ing 0x7FFF0000 into a library result. For example, 0 becomes
// 0x7FFF0000 and 5 becomes 0x7FFF0005, while a negative code such as -101 already has those bits
// set and comes back unchanged. Forced results and the two open calls never pass through here.
int32_t finish(const char* name, int32_t result)
{
    if (CardSimBench::highBits())
        result = int32_t(uint32_t(result) | 0x7FFF0000u);
    (void)name;
    return result;
}

// Looks the plain call name up in forced(). On a hit it writes the value to result and reports
// true; on a miss it leaves result untouched.
bool isForced(const char* name, int32_t* result)
{
    auto it = CardSimBench::forced().find(name);
    if (it == CardSimBench::forced().end())
        return false;
    *result = it->second;
    return true;
}

void log(const QString& text)
{
    CardSimBench::calls().append(text);
}

// A null pointer is logged as the word null, so it differs from an empty string in the log.
QString text(const char* s)
{
    return s ? QString::fromLatin1(s) : QStringLiteral("null");
}

// Logs a byte buffer as uppercase hex, so the bytes 0xAB 0x01 give "AB01". A null pointer or a
// length of zero or less gives an empty string, and nothing is read from such a buffer.
QString bytes(const unsigned char* p, int32_t n)
{
    if (!p || n <= 0)
        return {};
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(p), n).toHex().toUpper());
}

// Body shared by every recording entry except the opens. A forced value returns as it is, skipping
// both the library and finish(); otherwise the real call runs and its result goes through
// finish(). The caller writes the log line before this, so forced calls are recorded too.
#define FORWARD(name, call)                                                                        \
    do {                                                                                           \
        int32_t forcedResult = 0;                                                                  \
        if (isForced(#name, &forcedResult))                                                        \
            return forcedResult;                                                                   \
        return finish(#name, call);                                                                \
    } while (0)

// Contactless.
int32_t rec_rf_init(int32_t port, int32_t baud)
{
    log(QStringLiteral("rf_init(%1,%2)").arg(port).arg(baud));
    int32_t forcedResult = 0;
    // Unlike FORWARD, both a forced and a real result become the current handle, and neither gets
    // high bits. A test can therefore force a handle value and see it logged as "h" afterwards.
    if (isForced("rf_init", &forcedResult))
        return g_handle = forcedResult;
    return g_handle = g_real.rf.rf_init(port, baud);
}
int32_t rec_rf_card(int32_t handle, int32_t mode, uint32_t* serial)
{
    log(QStringLiteral("rf_card(%1,%2)").arg(h(handle)).arg(mode));
    FORWARD(rf_card, g_real.rf.rf_card(handle, mode, serial));
}
int32_t rec_rf_load_key_hex(int32_t handle, int32_t mode, int32_t sector, const char* key)
{
    log(QStringLiteral("rf_load_key_hex(%1,%2,%3,%4)")
            .arg(h(handle))
            .arg(mode)
            .arg(sector)
            .arg(text(key)));
    FORWARD(rf_load_key_hex, g_real.rf.rf_load_key_hex(handle, mode, sector, key));
}
int32_t rec_rf_authentication(int32_t handle, int32_t mode, int32_t sector)
{
    log(QStringLiteral("rf_authentication(%1,%2,%3)").arg(h(handle)).arg(mode).arg(sector));
    FORWARD(rf_authentication, g_real.rf.rf_authentication(handle, mode, sector));
}
int32_t rec_rf_read_hex(int32_t handle, int32_t block, char* out)
{
    log(QStringLiteral("rf_read_hex(%1,%2)").arg(h(handle)).arg(block));
    FORWARD(rf_read_hex, g_real.rf.rf_read_hex(handle, block, out));
}
int32_t rec_rf_write_hex(int32_t handle, int32_t block, const char* data)
{
    log(QStringLiteral("rf_write_hex(%1,%2,%3)").arg(h(handle)).arg(block).arg(text(data)));
    FORWARD(rf_write_hex, g_real.rf.rf_write_hex(handle, block, data));
}
int32_t rec_rf_beep(int32_t handle, int32_t time)
{
    log(QStringLiteral("rf_beep(%1,%2)").arg(h(handle)).arg(time));
    FORWARD(rf_beep, g_real.rf.rf_beep(handle, time));
}
int32_t rec_rf_halt(int32_t handle)
{
    log(QStringLiteral("rf_halt(%1)").arg(h(handle)));
    FORWARD(rf_halt, g_real.rf.rf_halt(handle));
}
int32_t rec_rf_reset(int32_t handle, int32_t time)
{
    log(QStringLiteral("rf_reset(%1,%2)").arg(h(handle)).arg(time));
    FORWARD(rf_reset, g_real.rf.rf_reset(handle, time));
}
int32_t rec_rf_exit(int32_t handle)
{
    log(QStringLiteral("rf_exit(%1)").arg(h(handle)));
    FORWARD(rf_exit, g_real.rf.rf_exit(handle));
}

// Contact.
int32_t rec_auto_init(int32_t port, int32_t baud)
{
    log(QStringLiteral("auto_init(%1,%2)").arg(port).arg(baud));
    int32_t forcedResult = 0;
    if (isForced("auto_init", &forcedResult))
        return g_handle = forcedResult;
    // As with rf_init, the contact open also replaces g_handle.
    return g_handle = g_real.ic.auto_init(port, baud);
}
int32_t rec_get_status(int32_t handle, int32_t* status)
{
    // Logs the status value as passed in, before the library fills it, or -999 when no pointer is
    // given.
    log(QStringLiteral("get_status(%1,%2)").arg(h(handle)).arg(status ? *status : -999));
    FORWARD(get_status, g_real.ic.get_status(handle, status));
}
int32_t rec_asc_hex(const char* asc, unsigned char* out, int32_t pairs)
{
    // Takes no handle, so the log line carries only the source text and the pair count.
    log(QStringLiteral("asc_hex(%1,%2)").arg(text(asc)).arg(pairs));
    FORWARD(asc_hex, g_real.ic.asc_hex(asc, out, pairs));
}
int32_t rec_cmp_dvsc(int32_t handle, int32_t length, const unsigned char* psc)
{
    log(QStringLiteral("cmp_dvsc(%1,%2,%3)").arg(h(handle)).arg(length).arg(bytes(psc, length)));
    FORWARD(cmp_dvsc, g_real.ic.cmp_dvsc(handle, length, psc));
}
int32_t rec_swr_dvsc(int32_t handle, int32_t length, const unsigned char* psc)
{
    log(QStringLiteral("swr_dvsc(%1,%2,%3)").arg(h(handle)).arg(length).arg(bytes(psc, length)));
    FORWARD(swr_dvsc, g_real.ic.swr_dvsc(handle, length, psc));
}
int32_t rec_swr_eeprom(int32_t handle, int32_t offset, int32_t length, const unsigned char* data)
{
    log(QStringLiteral("swr_eeprom(%1,%2,%3,%4)")
            .arg(h(handle))
            .arg(offset)
            .arg(length)
            .arg(bytes(data, length)));
    FORWARD(swr_eeprom, g_real.ic.swr_eeprom(handle, offset, length, data));
}
int32_t rec_srd_eeprom(int32_t handle, int32_t offset, int32_t length, unsigned char* out)
{
    // Only the request is logged, because the output buffer is filled only by the library call
    // that follows.
    log(QStringLiteral("srd_eeprom(%1,%2,%3)").arg(h(handle)).arg(offset).arg(length));
    FORWARD(srd_eeprom, g_real.ic.srd_eeprom(handle, offset, length, out));
}
int32_t rec_dv_beep(int32_t handle, int32_t time)
{
    log(QStringLiteral("dv_beep(%1,%2)").arg(h(handle)).arg(time));
    FORWARD(dv_beep, g_real.ic.dv_beep(handle, time));
}
int32_t rec_ic_exit(int32_t handle)
{
    log(QStringLiteral("ic_exit(%1)").arg(h(handle)));
    FORWARD(ic_exit, g_real.ic.ic_exit(handle));
}

// Positional initialisation: the entries must follow the member order of IcFunctions and
// RfFunctions, or a call would reach a different recording function.
const CardReaders kRecording{IcFunctions{rec_auto_init, rec_get_status, rec_asc_hex, rec_cmp_dvsc,
                                         rec_swr_dvsc, rec_swr_eeprom, rec_srd_eeprom, rec_dv_beep,
                                         rec_ic_exit},
                             RfFunctions{rec_rf_init, rec_rf_card, rec_rf_load_key_hex,
                                         rec_rf_authentication, rec_rf_read_hex, rec_rf_write_hex,
                                         rec_rf_beep, rec_rf_halt, rec_rf_reset, rec_rf_exit}};

// Builds one reader entry of the state file: the reader-present flag plus the card value, kept as
// the string or object it was given.
QJsonObject readerSection(const QJsonValue& card, bool present)
{
    QJsonObject section;
    section[QStringLiteral("reader")] = present;
    section[QStringLiteral("card")] = card;
    return section;
}

} // namespace

// Function-local statics give one log, one forced map and one flag for the whole process, shared
// by every recording function and every bench.
QStringList& CardSimBench::calls()
{
    static QStringList c;
    return c;
}

// Keyed by the plain call name, such as "rf_card"; entries stay until cleared.
std::map<std::string, int32_t>& CardSimBench::forced()
{
    static std::map<std::string, int32_t> f;
    return f;
}

bool& CardSimBench::highBits()
{
    static bool on = false;
    return on;
}

CardSimBench::CardSimBench()
{
    // Resets the process-wide log and options, so a new test never sees calls or forcing left over
    // from an earlier one.
    calls().clear();
    forced().clear();
    highBits() = false;
    // Copies, not links: each bench gets library instances (and state) of its own.
    const QString bin = binaryDir() + QStringLiteral("/bin/");
    // Copies each library from the build's bin folder into the temporary folder. On the first
    // failed copy the constructor stops, leaving ok() false and the forwarding tables as they
    // were.
    for (const QString& name : {contactLibraryFileName(), contactlessLibraryFileName()}) {
        if (!QFile::copy(bin + name, m_dir.filePath(name)))
            return;
    }
    QString missing;
    // ok() reflects the loader's result, but the tables below are published even when loading
    // fails.
    m_ok = m_loader.load(m_dir.path(), &missing);
    g_real = m_loader.readers();
}

CardSimBench::~CardSimBench()
{
    // Emptied so the recording functions no longer forward to this bench's loader. calls() is left
    // as it is so a test can still read it.
    g_real = {};
    forced().clear();
    highBits() = false;
}

const CardReaders& CardSimBench::readers() const
{
    // Always the recording tables; direct() gives the loaded ones.
    return kRecording;
}

QJsonObject CardSimBench::state() const
{
    // A missing or unreadable file gives an empty object, and so does text that does not parse as
    // a JSON object.
    QFile f(stateFile());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

void CardSimBench::setState(const QJsonObject& state) const
{
    // Rewrites the whole file. When the file cannot be opened, nothing is written and no error is
    // reported.
    QFile f(stateFile());
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(QJsonDocument(state).toJson());
}

void CardSimBench::placeContactCard(const QJsonValue& card, bool readerPresent) const
{
    // Read, change, write: only the contact entry is replaced, so an M1 card placed earlier stays.
    QJsonObject s = state();
    s[QStringLiteral("contact")] = readerSection(card, readerPresent);
    setState(s);
}

void CardSimBench::placeM1Card(const QJsonValue& card, bool readerPresent) const
{
    QJsonObject s = state();
    s[QStringLiteral("m1")] = readerSection(card, readerPresent);
    setState(s);
}

QByteArray CardSimBench::contactMemory() const
{
    // A missing entry anywhere along the path, or a missing memory field, gives an empty array.
    const QJsonObject card =
        state()[QStringLiteral("contact")].toObject()[QStringLiteral("card")].toObject();
    return QByteArray::fromHex(card[QStringLiteral("memory")].toString().toLatin1());
}

QString CardSimBench::contactPsc() const
{
    return state()[QStringLiteral("contact")]
        .toObject()[QStringLiteral("card")]
        .toObject()[QStringLiteral("psc")]
        .toString();
}

int CardSimBench::contactErrorCounter() const
{
    // Returns -1 when the counter is missing or is not a number.
    return state()[QStringLiteral("contact")]
        .toObject()[QStringLiteral("card")]
        .toObject()[QStringLiteral("errorCounter")]
        .toInt(-1);
}

QString CardSimBench::m1Block(int block) const
{
    // An index past the end of the array, or a missing M1 entry, gives an empty string.
    return state()[QStringLiteral("m1")]
        .toObject()[QStringLiteral("card")]
        .toObject()[QStringLiteral("blocks")]
        .toArray()
        .at(block)
        .toString();
}

} // namespace shopshell::test
