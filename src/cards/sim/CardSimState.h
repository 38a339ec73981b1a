#pragma once

// State of the simulated card readers, kept in the file "cardsim.json" in the program's
// data folder: beside the simulator library (which sits beside the executable) in a
// portable build, the data folder fixed at build time in an installed one. Every library call reads
// the file, and every call that changes a card writes the reader's part back at once (temporary
// file renamed over the old one), so people, the demo and tests can place, swap and inspect cards
// while the program runs. The format is described in README.md, "Simulated card readers".

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace cardsim {

struct ContactCard
{
    std::array<uint8_t, 256> memory{};
    std::array<uint8_t, 3> psc{0xFF, 0xFF, 0xFF};
    int errorCounter = 3; // wrong PSCs left before the card locks
};

struct M1Card
{
    std::array<std::array<uint8_t, 16>, 64> blocks{};
    uint32_t uid() const;
};

// A blank card as it leaves the factory: contact memory zero and PSC FFFFFF; M1 data
// blocks zero and every trailer FFFFFFFFFFFF FF078069 FFFFFFFFFFFF.
ContactCard blankContactCard();
M1Card blankM1Card(uint32_t uid);

struct Reader
{
    bool present = true;
    std::optional<int> port; // when set, only this port opens the reader
};

struct ContactState
{
    Reader reader;
    std::optional<ContactCard> card;
};

struct M1State
{
    Reader reader;
    std::optional<M1Card> card;
};

// Path of the state file: "cardsim.json" in the folder of the library this is built into.
std::string stateFilePath();

// Reads the reader's section. A missing file or section: reader present, no card.
// False when the file cannot be read or parsed (the reader then does not answer).
bool loadContact(ContactState& out);
bool loadM1(M1State& out);
// Writes the reader's section back, keeping the other reader's section as it is in the
// file. False when the file cannot be written.
bool saveContact(const ContactState& state);
bool saveM1(const M1State& state);

// Serialises all calls into one simulator library.
std::mutex& simMutex();

// Result of a call with a bad argument, in both readers' numbering; also the result of a
// call that raised an error inside the simulator.
inline constexpr int32_t kBadArgument = 3;

// Runs one library call under the simulator's lock; an error raised inside gives
// kBadArgument, so no exception ever leaves the library.
template <typename F> int32_t guarded(F f)
{
    try {
        std::lock_guard<std::mutex> lock(simMutex());
        return f();
    } catch (...) {
        return kBadArgument;
    }
}

// The next reader handle: 1 to 0x7FFF, round and round. Called under the lock.
int32_t nextHandle();

// Hexadecimal helpers (either case in, upper case out).
bool parseHex(const std::string& text, uint8_t* out, size_t bytes);
std::string toHex(const uint8_t* data, size_t bytes);

} // namespace cardsim

#if defined(_WIN32)
#define CARDSIM_EXPORT extern "C" __declspec(dllexport)
#else
#define CARDSIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif
