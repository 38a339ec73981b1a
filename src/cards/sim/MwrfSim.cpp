// Simulated contactless reader with a MIFARE Classic 1K card: 16 sectors of four 16-byte
// blocks, the last block of each sector its trailer (key A, access bytes, key B). A block
// is read or written only after its sector has been authenticated with the key loaded
// into the reader for that sector; a failed authentication drops the card's selection, as
// a real card stops answering. Writing a trailer changes the sector's keys. Block 0 (the
// manufacturer block) is read-only and a trailer reads back with key A hidden as zeros.
// Exports the functions the contactless reader library offers.

#include "CardSimState.h"

#include "cards/CardReaderApi.h"

#include <cstring>
#include <map>
#include <type_traits>

using namespace cardsim;

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kNoReader = -1;
constexpr int32_t kNoCard = 1;
constexpr int32_t kBadHandle = 2;
// Both values follow kBadArgument (3) from CardSimState.h, so no result code is shared between two
// meanings.
constexpr int32_t kAuthFailed = 4;
constexpr int32_t kNotAuthenticated = 5;
constexpr int32_t kStateFile = 7;

struct Session
{
    // selected, uid and authSector together describe the card chosen by rf_card; requireSelected()
    // and the halt or reset calls clear them together.
    bool selected = false;
    uint32_t uid = 0;
    // One sector at a time: a successful authentication replaces the previous one, and -1 means
    // none.
    int authSector = -1;
    // Keys loaded into the reader: [sector][0 = key A, 1 = key B].
    std::optional<std::array<uint8_t, 6>> keys[16][2];
};

std::map<int32_t, Session>& sessions()
{
    static std::map<int32_t, Session> s;
    return s;
}

// Modes 0 to 3 use key A, 4 to 7 key B.
int keySlot(int32_t mode)
{
    // Only bit 2 of mode counts: mode 0 gives key A, 4 and 6 give key B, and 8 gives key A again.
    return (mode & 4) ? 1 : 0;
}

// Unlike the contact reader's version, this does not check the card; requireSelected() does that
// after argument checks.
int32_t prepare(int32_t handle, M1State& state, Session*& session)
{
    auto it = sessions().find(handle);
    if (it == sessions().end())
        return kBadHandle;
    session = &it->second;
    if (!loadM1(state))
        return kStateFile;
    if (!state.reader.present)
        return kNoReader;
    return kOk;
}

// The selected card is still the one in the field.
int32_t requireSelected(const M1State& state, Session& session)
{
    // Comparing the uid with the one seen at selection means a card swapped in the file with a
    // different uid drops selection and authentication, and the caller must call rf_card again.
    if (!state.card || !session.selected || state.card->uid() != session.uid) {
        session.selected = false;
        session.authSector = -1;
        return kNoCard;
    }
    return kOk;
}

} // namespace

CARDSIM_EXPORT int32_t rf_init(int32_t port, int32_t /*baud*/)
{
    return guarded([&] {
        M1State state;
        if (!loadM1(state) || !state.reader.present)
            return kNoReader;
        if (state.reader.port && *state.reader.port != port)
            return kNoReader;
        const int32_t handle = nextHandle();
        sessions()[handle] = Session{};
        return handle;
    });
}

// The mode is ignored. Selection and authentication are cleared first, so a failed call leaves
// nothing selected.
CARDSIM_EXPORT int32_t rf_card(int32_t handle, int32_t /*mode*/, uint32_t* serial)
{
    return guarded([&] {
        M1State state;
        Session* session = nullptr;
        int32_t r = prepare(handle, state, session);
        if (r != kOk)
            return r;
        session->selected = false;
        session->authSector = -1;
        if (!state.card)
            return kNoCard;
        session->selected = true;
        session->uid = state.card->uid();
        if (serial)
            *serial = session->uid;
        return kOk;
    });
}

// Stores the key in the session only: no state file, reader or card is needed, and the key stays
// loaded across rf_card, rf_halt and rf_reset until rf_exit.
CARDSIM_EXPORT int32_t rf_load_key_hex(int32_t handle, int32_t mode, int32_t sector,
                                       const char* keyHex)
{
    return guarded([&] {
        auto it = sessions().find(handle);
        if (it == sessions().end())
            return kBadHandle;
        if (sector < 0 || sector > 15 || !keyHex)
            return kBadArgument;
        std::array<uint8_t, 6> key{};
        if (!parseHex(std::string(keyHex), key.data(), 6))
            return kBadArgument;
        it->second.keys[sector][keySlot(mode)] = key;
        return kOk;
    });
}

CARDSIM_EXPORT int32_t rf_authentication(int32_t handle, int32_t mode, int32_t sector)
{
    return guarded([&] {
        M1State state;
        Session* session = nullptr;
        int32_t r = prepare(handle, state, session);
        if (r != kOk)
            return r;
        if (sector < 0 || sector > 15)
            return kBadArgument;
        r = requireSelected(state, *session);
        if (r != kOk)
            return r;
        const auto& loaded = session->keys[sector][keySlot(mode)];
        const auto& trailer = state.card->blocks[size_t(sector * 4 + 3)];
        // Key A occupies trailer bytes 0 to 5 and key B bytes 10 to 15, after the four access
        // bytes; the access bytes themselves are not consulted.
        const uint8_t* cardKey = keySlot(mode) == 0 ? trailer.data() : trailer.data() + 10;
        // A key never loaded for this sector and slot fails like a wrong one, and either way the
        // card is deselected, so rf_card must be called before trying again.
        if (!loaded || std::memcmp(loaded->data(), cardKey, 6) != 0) {
            session->selected = false;
            session->authSector = -1;
            return kAuthFailed;
        }
        session->authSector = sector;
        return kOk;
    });
}

CARDSIM_EXPORT int32_t rf_read_hex(int32_t handle, int32_t block, char* hexOut)
{
    return guarded([&] {
        M1State state;
        Session* session = nullptr;
        int32_t r = prepare(handle, state, session);
        if (r != kOk)
            return r;
        if (block < 0 || block > 63 || !hexOut)
            return kBadArgument;
        r = requireSelected(state, *session);
        if (r != kOk)
            return r;
        // Sector is block / 4: reading block 13 needs sector 3 to be the one authenticated.
        if (session->authSector != block / 4)
            return kNotAuthenticated;
        // A copy is taken so that masking does not touch the card; trailers are blocks 3, 7, ...
        // 63, and only their first six bytes (key A) are zeroed.
        auto data = state.card->blocks[size_t(block)];
        if (block % 4 == 3)
            std::fill(data.begin(), data.begin() + 6, uint8_t(0));
        const std::string hex = toHex(data.data(), 16);
        // Copies the text with its terminator, so hexOut must have room for 33 characters (32
        // digits and the terminating zero).
        std::memcpy(hexOut, hex.c_str(), hex.size() + 1);
        return kOk;
    });
}

CARDSIM_EXPORT int32_t rf_write_hex(int32_t handle, int32_t block, const char* hexData)
{
    return guarded([&] {
        M1State state;
        Session* session = nullptr;
        int32_t r = prepare(handle, state, session);
        if (r != kOk)
            return r;
        // Block 0 is refused here as a bad argument, before selection or authentication is looked
        // at.
        if (block <= 0 || block > 63 || !hexData)
            return kBadArgument;
        r = requireSelected(state, *session);
        if (r != kOk)
            return r;
        if (session->authSector != block / 4)
            return kNotAuthenticated;
        std::array<uint8_t, 16> data{};
        const std::string text(hexData);
        // Exactly 32 digits are required, one full block.
        if (text.size() != 32 || !parseHex(text, data.data(), 16))
            return kBadArgument;
        // A trailer written here replaces the sector's keys and access bytes, and the next
        // authentication of that sector compares against the new keys.
        state.card->blocks[size_t(block)] = data;
        return saveM1(state) ? kOk : kStateFile;
    });
}

// Makes no sound: only reports handle and reader state.
CARDSIM_EXPORT int32_t rf_beep(int32_t handle, int32_t /*time*/)
{
    return guarded([&] {
        M1State state;
        Session* session = nullptr;
        return prepare(handle, state, session);
    });
}

// Drops selection and authentication but keeps loaded keys; rf_reset below does the same. Neither
// call reads the state file.
CARDSIM_EXPORT int32_t rf_halt(int32_t handle)
{
    return guarded([&] {
        auto it = sessions().find(handle);
        if (it == sessions().end())
            return kBadHandle;
        it->second.selected = false;
        it->second.authSector = -1;
        return kOk;
    });
}

CARDSIM_EXPORT int32_t rf_reset(int32_t handle, int32_t /*time*/)
{
    return guarded([&] {
        auto it = sessions().find(handle);
        if (it == sessions().end())
            return kBadHandle;
        it->second.selected = false;
        it->second.authSector = -1;
        return kOk;
    });
}

// Forgets the session and its keys; a second call gives kBadHandle.
CARDSIM_EXPORT int32_t rf_exit(int32_t handle)
{
    return guarded([&] { return sessions().erase(handle) ? kOk : kBadHandle; });
}

// Fails the build if an exported signature no longer matches its function type in CardReaderApi.h.
static_assert(std::is_same_v<decltype(rf_init), RfInitFn>);
static_assert(std::is_same_v<decltype(rf_card), RfCardFn>);
static_assert(std::is_same_v<decltype(rf_load_key_hex), RfLoadKeyHexFn>);
static_assert(std::is_same_v<decltype(rf_authentication), RfAuthenticationFn>);
static_assert(std::is_same_v<decltype(rf_read_hex), RfReadHexFn>);
static_assert(std::is_same_v<decltype(rf_write_hex), RfWriteHexFn>);
static_assert(std::is_same_v<decltype(rf_beep), RfBeepFn>);
static_assert(std::is_same_v<decltype(rf_halt), RfHaltFn>);
static_assert(std::is_same_v<decltype(rf_reset), RfResetFn>);
static_assert(std::is_same_v<decltype(rf_exit), RfExitFn>);
