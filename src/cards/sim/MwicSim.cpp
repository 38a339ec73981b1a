// Simulated contact memory-card reader: a card of 256 bytes protected by a 3-byte PSC
// that must be presented before writing, with an error counter that locks the card after
// three wrong PSCs (each wrong PSC takes one attempt away, a right one restores all
// three). Exports the functions the contact reader library offers.

#include "CardSimState.h"

#include "cards/CardReaderApi.h"

#include <map>
#include <type_traits>

using namespace cardsim;

namespace {

// Results (0 is success). The opening call gives -1 when no reader answers.
constexpr int32_t kOk = 0;
// Only the opening call can tell -1 apart from a handle, since handles are positive; prepare()
// also returns it from the other calls when the state file marks the reader absent.
constexpr int32_t kNoReader = -1;
constexpr int32_t kNoCard = 1;
constexpr int32_t kBadHandle = 2;
constexpr int32_t kPscWrong = 4;
constexpr int32_t kCardLocked = 5;
constexpr int32_t kNotAuthorised = 6;
constexpr int32_t kStateFile = 7;

// Per-handle state kept in memory only, never in the state file, so a presented PSC belongs to one
// handle and vanishes with ic_exit.
struct Session
{
    bool pscPresented = false;
};

// Function-local static map from handle to session; every exported call touches it only inside
// guarded(), so under the simulator's lock.
std::map<int32_t, Session>& sessions()
{
    static std::map<int32_t, Session> s;
    return s;
}

// Loads the state and checks handle, reader and (when wanted) card. Returns kOk or the
// failure; forgets a presented PSC when the card has gone.
int32_t prepare(int32_t handle, ContactState& state, Session*& session, bool needCard)
{
    auto it = sessions().find(handle);
    if (it == sessions().end())
        return kBadHandle;
    session = &it->second;
    if (!loadContact(state))
        return kStateFile;
    if (!state.reader.present)
        return kNoReader;
    // A missing card clears the presented PSC, so a card placed later must be presented again;
    // calls that pass needCard false (get_status, dv_beep) still succeed without a card.
    if (!state.card) {
        session->pscPresented = false;
        return needCard ? kNoCard : kOk;
    }
    return kOk;
}

} // namespace

// Fails with -1 when the state file cannot be read, the reader is absent, or a port is pinned and
// differs; the baud rate is ignored. Assigning a fresh Session also resets any stale entry left
// under a handle number that nextHandle has wrapped round to.
CARDSIM_EXPORT int32_t auto_init(int32_t port, int32_t /*baud*/)
{
    return guarded([&] {
        ContactState state;
        if (!loadContact(state) || !state.reader.present)
            return kNoReader;
        if (state.reader.port && *state.reader.port != port)
            return kNoReader;
        const int32_t handle = nextHandle();
        sessions()[handle] = Session{};
        return handle;
    });
}

// A null status pointer is accepted; the result code alone then tells whether the handle and
// reader are good.
CARDSIM_EXPORT int32_t get_status(int32_t handle, int32_t* status)
{
    return guarded([&] {
        ContactState state;
        Session* session = nullptr;
        const int32_t r = prepare(handle, state, session, false);
        if (r != kOk)
            return r;
        if (status)
            *status = state.card ? 1 : 0;
        return kOk;
    });
}

// Needs no handle or state file: converts `pairs` bytes of hexadecimal text through parseHex.
CARDSIM_EXPORT int32_t asc_hex(const char* asc, unsigned char* hexOut, int32_t pairs)
{
    return guarded([&] {
        if (!asc || !hexOut || pairs <= 0)
            return kBadArgument;
        const std::string text(asc);
        return parseHex(text, hexOut, size_t(pairs)) ? kOk : kBadArgument;
    });
}

CARDSIM_EXPORT int32_t cmp_dvsc(int32_t handle, int32_t length, const unsigned char* psc)
{
    return guarded([&] {
        ContactState state;
        Session* session = nullptr;
        const int32_t r = prepare(handle, state, session, true);
        if (r != kOk)
            return r;
        if (length != 3 || !psc)
            return kBadArgument;
        ContactCard& card = *state.card;
        // The flag is cleared before any check, so a failed attempt, even on a locked card,
        // withdraws an earlier authorisation.
        session->pscPresented = false;
        // At zero no comparison happens any more, so not even the right PSC can restore the
        // counter through this call.
        if (card.errorCounter <= 0)
            return kCardLocked;
        if (std::equal(card.psc.begin(), card.psc.end(), psc)) {
            card.errorCounter = 3;
            session->pscPresented = true;
            return saveContact(state) ? kOk : kStateFile;
        }
        // Worked example: counter 3, three wrong PSCs give 2, 1, 0, and from then on every call
        // returns kCardLocked.
        --card.errorCounter;
        // The save result is not checked here: a wrong PSC reports kPscWrong whether or not the
        // lower counter reached the file.
        saveContact(state);
        return kPscWrong;
    });
}

// Needs an earlier successful cmp_dvsc on this handle; the flag stays set afterwards, so further
// writes need no new presentation.
CARDSIM_EXPORT int32_t swr_dvsc(int32_t handle, int32_t length, const unsigned char* psc)
{
    return guarded([&] {
        ContactState state;
        Session* session = nullptr;
        const int32_t r = prepare(handle, state, session, true);
        if (r != kOk)
            return r;
        if (length != 3 || !psc)
            return kBadArgument;
        if (!session->pscPresented)
            return kNotAuthorised;
        std::copy(psc, psc + 3, state.card->psc.begin());
        return saveContact(state) ? kOk : kStateFile;
    });
}

CARDSIM_EXPORT int32_t swr_eeprom(int32_t handle, int32_t offset, int32_t length,
                                  const unsigned char* data)
{
    return guarded([&] {
        ContactState state;
        Session* session = nullptr;
        const int32_t r = prepare(handle, state, session, true);
        if (r != kOk)
            return r;
        // The card has 256 bytes: offset 250 with length 6 ends at 256 and is accepted, while
        // length 7 is refused. A zero length with a null pointer is allowed.
        if (offset < 0 || length < 0 || offset + length > 256 || (length > 0 && !data))
            return kBadArgument;
        if (!session->pscPresented)
            return kNotAuthorised;
        // The whole contact section is written back after each change.
        std::copy(data, data + length, state.card->memory.begin() + offset);
        return saveContact(state) ? kOk : kStateFile;
    });
}

CARDSIM_EXPORT int32_t srd_eeprom(int32_t handle, int32_t offset, int32_t length,
                                  unsigned char* dataOut)
{
    return guarded([&] {
        ContactState state;
        Session* session = nullptr;
        const int32_t r = prepare(handle, state, session, true);
        if (r != kOk)
            return r;
        // Same bounds as writing; nothing is saved because nothing changes.
        if (offset < 0 || length < 0 || offset + length > 256 || (length > 0 && !dataOut))
            return kBadArgument;
        // Reading needs no PSC on this card family.
        std::copy(state.card->memory.begin() + offset, state.card->memory.begin() + offset + length,
                  dataOut);
        return kOk;
    });
}

// Makes no sound: only reports what prepare() finds for the handle and reader, with or without a
// card.
CARDSIM_EXPORT int32_t dv_beep(int32_t handle, int32_t /*time*/)
{
    return guarded([&] {
        ContactState state;
        Session* session = nullptr;
        return prepare(handle, state, session, false);
    });
}

// Forgets the session; a second call with the same handle gives kBadHandle.
CARDSIM_EXPORT int32_t ic_exit(int32_t handle)
{
    return guarded([&] { return sessions().erase(handle) ? kOk : kBadHandle; });
}

// These checks fail the build if an exported signature drifts from the function type declared in
// CardReaderApi.h.
static_assert(std::is_same_v<decltype(auto_init), AutoInitFn>);
static_assert(std::is_same_v<decltype(get_status), GetStatusFn>);
static_assert(std::is_same_v<decltype(asc_hex), AscHexFn>);
static_assert(std::is_same_v<decltype(cmp_dvsc), CmpDvscFn>);
static_assert(std::is_same_v<decltype(swr_dvsc), SwrDvscFn>);
static_assert(std::is_same_v<decltype(swr_eeprom), SwrEepromFn>);
static_assert(std::is_same_v<decltype(srd_eeprom), SrdEepromFn>);
static_assert(std::is_same_v<decltype(dv_beep), DvBeepFn>);
static_assert(std::is_same_v<decltype(ic_exit), IcExitFn>);
