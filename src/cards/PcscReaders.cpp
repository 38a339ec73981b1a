#include "PcscReaders.h"

#include "common/HexDigit.h"
#include "common/Profile.h"

#if defined(_WIN32)
#include <winscard.h>
#else
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#endif

#include <QByteArray>

#include <algorithm>
#include <climits>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Reader names are byte strings (the ANSI forms of the calls on Windows, where Qt builds
// with UNICODE defined).
#if defined(_WIN32)
#define SHOPSHELL_SCARD(name) name##A
using ScardReaderState = SCARD_READERSTATEA;
#else
#define SHOPSHELL_SCARD(name) name
using ScardReaderState = SCARD_READERSTATE;
#endif

namespace shopshell {

namespace {

// Results handed back through the tables: 0 is success; any other value fails the call.
constexpr int32_t kOk = 0;
constexpr int32_t kFailed = 1;

using Bytes = std::vector<unsigned char>;

std::mutex g_optionsMutex;
PcscOptions g_options;

// One opened reader: its PC/SC context, the readers it may use and, once a card command
// ran, the connected card.
struct Session
{
    std::mutex mutex; // one call at a time on a session
    bool contact = false;
    SCARDCONTEXT context = 0;
    std::vector<std::string> readers;
    QString wanted; // the configured part of the reader's name, or empty
    SCARDHANDLE card = 0;
    bool connected = false;
    DWORD protocol = 0;
};

std::mutex g_sessionsMutex;
std::map<int32_t, std::shared_ptr<Session>> g_sessions;
int32_t g_nextHandle = 1;

std::shared_ptr<Session> session(int32_t handle)
{
    std::lock_guard lock(g_sessionsMutex);
    const auto it = g_sessions.find(handle);
    return it == g_sessions.end() ? nullptr : it->second;
}

std::vector<std::string> listReaders(SCARDCONTEXT context)
{
    DWORD size = 0;
    if (SHOPSHELL_SCARD(SCardListReaders)(context, nullptr, nullptr, &size) != SCARD_S_SUCCESS ||
        size == 0)
        return {};
    std::string buffer(size, '\0');
    if (SHOPSHELL_SCARD(SCardListReaders)(context, nullptr, buffer.data(), &size) !=
        SCARD_S_SUCCESS)
        return {};
    std::vector<std::string> names;
    // A multi-string: names ended by NUL, the list by an empty name.
    size_t pos = 0;
    while (pos < buffer.size() && buffer[pos] != '\0') {
        const size_t end = buffer.find('\0', pos);
        names.push_back(buffer.substr(pos, end - pos));
        pos = end + 1;
    }
    return names;
}

// Opens a context and keeps the readers whose name contains `wanted` (all when empty).
// Gives the new handle, or 0 when there is no service or no such reader.
int32_t openSession(bool contact, const QString& wanted)
{
    auto s = std::make_shared<Session>();
    s->contact = contact;
    s->wanted = wanted;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &s->context) != SCARD_S_SUCCESS)
        return 0;
    for (const std::string& name : listReaders(s->context)) {
        if (wanted.isEmpty() ||
            QString::fromLocal8Bit(name.c_str()).contains(wanted, Qt::CaseInsensitive))
            s->readers.push_back(name);
    }
    if (s->readers.empty()) {
        SCardReleaseContext(s->context);
        return 0;
    }
    std::lock_guard lock(g_sessionsMutex);
    // Handles stay positive: after the largest value the count starts again at 1, passing
    // over handles still open.
    int32_t handle = g_nextHandle;
    while (g_sessions.count(handle))
        handle = handle == INT32_MAX ? 1 : handle + 1;
    g_nextHandle = handle == INT32_MAX ? 1 : handle + 1;
    g_sessions[handle] = std::move(s);
    return handle;
}

void disconnect(Session& s)
{
    if (s.connected) {
        // Reset: a card left unlocked (PSC presented, sector authenticated) must not stay so.
        SCardDisconnect(s.card, SCARD_RESET_CARD);
        s.connected = false;
        s.card = 0;
    }
}

int32_t closeSession(int32_t handle)
{
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(g_sessionsMutex);
        const auto it = g_sessions.find(handle);
        if (it == g_sessions.end())
            return kFailed;
        s = std::move(it->second);
        g_sessions.erase(it);
    }
    std::lock_guard sessionLock(s->mutex);
    disconnect(*s);
    SCardReleaseContext(s->context);
    return kOk;
}

struct ReaderState
{
    std::string name;
    bool present = false;
    Bytes atr;
};

// The readers' state right now (a zero timeout: nothing is waited for). False when the
// service or a reader is gone.
bool readerStates(const Session& s, std::vector<ReaderState>* out)
{
    std::vector<ScardReaderState> states(s.readers.size());
    for (size_t i = 0; i < s.readers.size(); ++i) {
        std::memset(&states[i], 0, sizeof(ScardReaderState));
        states[i].szReader = s.readers[i].c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    const LONG rv =
        SHOPSHELL_SCARD(SCardGetStatusChange)(s.context, 0, states.data(), DWORD(states.size()));
    if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_TIMEOUT))
        return false;
    out->clear();
    for (const ScardReaderState& st : states) {
        if (st.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE))
            return false;
        ReaderState r;
        r.name = st.szReader;
        r.present =
            (st.dwEventState & SCARD_STATE_PRESENT) && !(st.dwEventState & SCARD_STATE_MUTE);
        const DWORD atrLength = std::min<DWORD>(st.cbAtr, sizeof(st.rgbAtr));
        r.atr.assign(st.rgbAtr, st.rgbAtr + atrLength);
        out->push_back(std::move(r));
    }
    return true;
}

bool transmit(Session& s, const Bytes& command, Bytes* response)
{
    if (!s.connected)
        return false;
    const SCARD_IO_REQUEST* pci = s.protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    unsigned char buffer[258 + 2] = {};
    DWORD length = sizeof(buffer);
    const LONG rv =
        SCardTransmit(s.card, pci, command.data(), DWORD(command.size()), nullptr, buffer, &length);
    if (rv != SCARD_S_SUCCESS || length < 2)
        return false;
    response->assign(buffer, buffer + length);
    return true;
}

// Sends a command and gives the data before the status words when they are 90 00.
bool command(Session& s, const Bytes& apdu, Bytes* data = nullptr)
{
    Bytes response;
    if (!transmit(s, apdu, &response))
        return false;
    const size_t n = response.size();
    if (response[n - 2] != 0x90 || response[n - 1] != 0x00)
        return false;
    if (data)
        data->assign(response.begin(), response.end() - 2);
    return true;
}

bool connect(Session& s, const std::string& reader)
{
    DWORD protocol = 0;
    if (SHOPSHELL_SCARD(SCardConnect)(s.context, reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &s.card,
                                      &protocol) != SCARD_S_SUCCESS)
        return false;
    s.connected = true;
    s.protocol = protocol;
    return true;
}

const Bytes kSelectSle4442{0xFF, 0xA4, 0x00, 0x00, 0x01, 0x06};

// Connects to the card the operation is meant for, once per session.
bool ensureCard(Session& s)
{
    if (s.connected)
        return true;
    std::vector<ReaderState> states;
    if (!readerStates(s, &states))
        return false;
    for (const ReaderState& r : states) {
        if (!r.present)
            continue;
        const bool m1Atr =
            isMifareClassic1kAtr(r.atr.data(), static_cast<unsigned long>(r.atr.size()));
        if (!s.contact) {
            if (!s.wanted.isEmpty() || m1Atr)
                return connect(s, r.name);
            continue;
        }
        if (s.wanted.isEmpty() && m1Atr)
            continue;
        if (!connect(s, r.name))
            continue;
        // A contact memory card is worked with after its type is selected; a reader where
        // the selection fails holds no such card.
        if (command(s, kSelectSle4442))
            return true;
        disconnect(s);
        if (!s.wanted.isEmpty())
            return false;
    }
    return false;
}

// The first `pairs` digit pairs of `hex` as bytes; false when a digit is missing or bad.
bool hexBytes(const char* hex, size_t pairs, unsigned char* out)
{
    if (!hex)
        return false;
    for (size_t i = 0; i < pairs; ++i) {
        const int hi = shopshell::hexDigitValue(hex[2 * i]);
        if (hi < 0)
            return false;
        const int lo = shopshell::hexDigitValue(hex[2 * i + 1]);
        if (lo < 0)
            return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

template <typename Body> int32_t withSession(int32_t handle, Body body)
{
    try {
        const std::shared_ptr<Session> s = session(handle);
        if (!s)
            return kFailed;
        std::lock_guard lock(s->mutex);
        return body(*s) ? kOk : kFailed;
    } catch (...) {
        return kFailed;
    }
}

// Contactless reader.
constexpr unsigned char kKeySlot = 0x00;
constexpr int kMifareBlocks = 64;

int32_t SHOPSHELL_CARDAPI pcscRfInit(int32_t /*port*/, int32_t /*baud*/)
{
    try {
        return openSession(false, pcscOptions().m1Reader);
    } catch (...) {
        return 0;
    }
}

int32_t SHOPSHELL_CARDAPI pcscRfCard(int32_t handle, int32_t /*mode*/, uint32_t* serial)
{
    return withSession(handle, [&](Session& s) {
        if (!ensureCard(s))
            return false;
        Bytes uid;
        if (!command(s, {0xFF, 0xCA, 0x00, 0x00, 0x00}, &uid) || uid.size() < 4)
            return false;
        if (serial)
            *serial = uint32_t(uid[0]) | uint32_t(uid[1]) << 8 | uint32_t(uid[2]) << 16 |
                      uint32_t(uid[3]) << 24;
        return true;
    });
}

int32_t SHOPSHELL_CARDAPI pcscRfLoadKeyHex(int32_t handle, int32_t /*mode*/, int32_t /*sector*/,
                                           const char* keyHex)
{
    return withSession(handle, [&](Session& s) {
        // The key is the text's first 12 digits.
        unsigned char key[6] = {};
        if (!hexBytes(keyHex, 6, key))
            return false;
        Bytes apdu{0xFF, 0x82, 0x00, kKeySlot, 0x06};
        apdu.insert(apdu.end(), key, key + 6);
        return command(s, apdu);
    });
}

int32_t SHOPSHELL_CARDAPI pcscRfAuthentication(int32_t handle, int32_t mode, int32_t sector)
{
    return withSession(handle, [&](Session& s) {
        if (sector < 0 || sector >= kMifareBlocks / 4)
            return false;
        // Mode 0 authenticates with key A, mode 4 with key B.
        const unsigned char keyType = mode == 4 ? 0x61 : 0x60;
        const auto block = static_cast<unsigned char>(sector * 4);
        return command(s, {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, block, keyType, kKeySlot});
    });
}

int32_t SHOPSHELL_CARDAPI pcscRfReadHex(int32_t handle, int32_t block, char* hexOut)
{
    return withSession(handle, [&](Session& s) {
        if (block < 0 || block >= kMifareBlocks || !hexOut)
            return false;
        Bytes data;
        if (!command(s, {0xFF, 0xB0, 0x00, static_cast<unsigned char>(block), 0x10}, &data) ||
            data.size() != 16)
            return false;
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < 16; ++i) {
            hexOut[2 * i] = digits[data[i] >> 4];
            hexOut[2 * i + 1] = digits[data[i] & 0x0F];
        }
        hexOut[32] = '\0';
        return true;
    });
}

int32_t SHOPSHELL_CARDAPI pcscRfWriteHex(int32_t handle, int32_t block, const char* hexData)
{
    return withSession(handle, [&](Session& s) {
        if (block < 0 || block >= kMifareBlocks)
            return false;
        unsigned char data[16] = {};
        if (!hexBytes(hexData, 16, data))
            return false;
        Bytes apdu{0xFF, 0xD6, 0x00, static_cast<unsigned char>(block), 0x10};
        apdu.insert(apdu.end(), data, data + 16);
        return command(s, apdu);
    });
}

// The reader's beeper and the card's halt and field reset have no PC/SC counterpart: the
// card is reset when the reader is closed.
int32_t SHOPSHELL_CARDAPI pcscRfBeep(int32_t handle, int32_t /*time*/)
{
    return withSession(handle, [](Session&) { return true; });
}

int32_t SHOPSHELL_CARDAPI pcscRfHalt(int32_t handle)
{
    return withSession(handle, [](Session&) { return true; });
}

int32_t SHOPSHELL_CARDAPI pcscRfReset(int32_t handle, int32_t /*time*/)
{
    return withSession(handle, [](Session&) { return true; });
}

int32_t SHOPSHELL_CARDAPI pcscRfExit(int32_t handle)
{
    try {
        return closeSession(handle);
    } catch (...) {
        return kFailed;
    }
}

// Contact reader.
constexpr int kMemoryBytes = 256;
constexpr int kPscBytes = 3;

int32_t SHOPSHELL_CARDAPI pcscAutoInit(int32_t /*port*/, int32_t /*baud*/)
{
    try {
        return openSession(true, pcscOptions().contactReader);
    } catch (...) {
        return 0;
    }
}

int32_t SHOPSHELL_CARDAPI pcscGetStatus(int32_t handle, int32_t* status)
{
    return withSession(handle, [&](Session& s) {
        std::vector<ReaderState> states;
        if (!readerStates(s, &states))
            return false;
        bool present = false;
        for (const ReaderState& r : states)
            present = present || r.present;
        if (status)
            *status = present ? 1 : 0;
        return true;
    });
}

int32_t SHOPSHELL_CARDAPI pcscAscHex(const char* asc, unsigned char* hexOut, int32_t pairs)
{
    try {
        if (!hexOut || pairs < 0)
            return kFailed;
        return hexBytes(asc, size_t(pairs), hexOut) ? kOk : kFailed;
    } catch (...) {
        return kFailed;
    }
}

int32_t SHOPSHELL_CARDAPI pcscCmpDvsc(int32_t handle, int32_t length, const unsigned char* psc)
{
    return withSession(handle, [&](Session& s) {
        if (length != kPscBytes || !psc || !ensureCard(s))
            return false;
        Bytes apdu{0xFF, 0x20, 0x00, 0x00, 0x03};
        apdu.insert(apdu.end(), psc, psc + kPscBytes);
        Bytes response;
        if (!transmit(s, apdu, &response))
            return false;
        // The second byte holds the error counter's bits: all three set means the card
        // accepted the PSC. A wrong PSC also answers 90, with fewer bits.
        return response.size() == 2 && response[0] == 0x90 && response[1] == 0x07;
    });
}

int32_t SHOPSHELL_CARDAPI pcscSwrDvsc(int32_t handle, int32_t length, const unsigned char* psc)
{
    return withSession(handle, [&](Session& s) {
        if (length != kPscBytes || !psc || !ensureCard(s))
            return false;
        Bytes apdu{0xFF, 0xD2, 0x00, 0x01, 0x03};
        apdu.insert(apdu.end(), psc, psc + kPscBytes);
        return command(s, apdu);
    });
}

Bytes readApdu(int32_t offset, int32_t length)
{
    return {0xFF, 0xB0, static_cast<unsigned char>(offset >> 8),
            static_cast<unsigned char>(offset & 0xFF), static_cast<unsigned char>(length & 0xFF)};
}

int32_t SHOPSHELL_CARDAPI pcscSwrEeprom(int32_t handle, int32_t offset, int32_t length,
                                        const unsigned char* data)
{
    return withSession(handle, [&](Session& s) {
        if (offset < 0 || length <= 0 || length > 255 || offset + length > kMemoryBytes || !data ||
            !ensureCard(s))
            return false;
        Bytes apdu{0xFF, 0xD6, static_cast<unsigned char>(offset >> 8),
                   static_cast<unsigned char>(offset & 0xFF), static_cast<unsigned char>(length)};
        apdu.insert(apdu.end(), data, data + length);
        if (!command(s, apdu))
            return false;
        // The card ignores writes it does not allow (no PSC, protected bytes) and the
        // reader still answers 90 00: only the bytes read back tell.
        Bytes back;
        return command(s, readApdu(offset, length), &back) && back == Bytes(data, data + length);
    });
}

int32_t SHOPSHELL_CARDAPI pcscSrdEeprom(int32_t handle, int32_t offset, int32_t length,
                                        unsigned char* dataOut)
{
    return withSession(handle, [&](Session& s) {
        if (offset < 0 || length <= 0 || length > 255 || offset + length > kMemoryBytes ||
            !dataOut || !ensureCard(s))
            return false;
        Bytes data;
        if (!command(s, readApdu(offset, length), &data) || data.size() != size_t(length))
            return false;
        std::memcpy(dataOut, data.data(), data.size());
        return true;
    });
}

int32_t SHOPSHELL_CARDAPI pcscDvBeep(int32_t handle, int32_t /*time*/)
{
    return withSession(handle, [](Session&) { return true; });
}

int32_t SHOPSHELL_CARDAPI pcscIcExit(int32_t handle)
{
    try {
        return closeSession(handle);
    } catch (...) {
        return kFailed;
    }
}

CardReaders makeTables()
{
    CardReaders r;
    r.rf.rf_init = pcscRfInit;
    r.rf.rf_card = pcscRfCard;
    r.rf.rf_load_key_hex = pcscRfLoadKeyHex;
    r.rf.rf_authentication = pcscRfAuthentication;
    r.rf.rf_read_hex = pcscRfReadHex;
    r.rf.rf_write_hex = pcscRfWriteHex;
    r.rf.rf_beep = pcscRfBeep;
    r.rf.rf_halt = pcscRfHalt;
    r.rf.rf_reset = pcscRfReset;
    r.rf.rf_exit = pcscRfExit;
    r.ic.auto_init = pcscAutoInit;
    r.ic.get_status = pcscGetStatus;
    r.ic.asc_hex = pcscAscHex;
    r.ic.cmp_dvsc = pcscCmpDvsc;
    r.ic.swr_dvsc = pcscSwrDvsc;
    r.ic.swr_eeprom = pcscSwrEeprom;
    r.ic.srd_eeprom = pcscSrdEeprom;
    r.ic.dv_beep = pcscDvBeep;
    r.ic.ic_exit = pcscIcExit;
    return r;
}

} // namespace

void setPcscOptions(const PcscOptions& options)
{
    std::lock_guard lock(g_optionsMutex);
    g_options = options;
}

PcscOptions pcscOptions()
{
    std::lock_guard lock(g_optionsMutex);
    return g_options;
}

PcscOptions pcscOptionsFromSettings(const QString& settingsFile)
{
    const QStringList values = profile::readMany(
        settingsFile, QStringLiteral("DEVICES"),
        {{QStringLiteral("PCSC_M1"), QString()}, {QStringLiteral("PCSC_CONTACT"), QString()}});
    return PcscOptions{values.value(0).trimmed(), values.value(1).trimmed()};
}

const CardReaders& pcscCardReaders()
{
    static const CardReaders tables = makeTables();
    return tables;
}

bool isMifareClassic1kAtr(const unsigned char* atr, unsigned long length)
{
    // 3B 8F 80 01 80 4F 0C A0 00 00 03 06 <standard> <card name: 2 bytes> 00 00 00 00 <TCK>:
    // the PC/SC registered application identifier, then the card name 00 01.
    static const unsigned char prefix[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F,
                                           0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06};
    if (!atr || length < 15 || std::memcmp(atr, prefix, sizeof(prefix)) != 0)
        return false;
    return atr[13] == 0x00 && atr[14] == 0x01;
}

} // namespace shopshell
