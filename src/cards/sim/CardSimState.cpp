/*
 * Keeps the simulated readers' and cards' state in one JSON file, cardsim.json, with a "contact"
 * section and an "m1" section. loadContact and loadM1 read the whole file and turn their section
 * into a state, giving false on any malformed value. saveContact and saveM1 take an exclusive lock
 * on a sibling .lock file, read the file again, replace only their own section and write the
 * document to a temporary file that is then renamed over the original; when the file parses, the
 * other section is carried over as read. Helpers convert bytes to and from hex text and build
 * blank cards.
 */
#include "CardSimState.h"

#include "common/HexDigit.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

namespace cardsim {

using nlohmann::json;

namespace {

// An address inside this library: dladdr finds the library's file from it, and writeFile uses it
// so two libraries in one process use different temporary names.
void anchor() {}

// The whole file as JSON; an empty object when the file is missing. False on a file that
// exists but does not parse.
bool readFile(json& out)
{
    // No file means an empty state; so does a file of only whitespace. Anything that parses to
    // something other than an object gives false.
    std::ifstream in(stateFilePath(), std::ios::binary);
    if (!in) {
        out = json::object();
        return true;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        out = json::object();
        return true;
    }
    out = json::parse(text, nullptr, false);
    return !out.is_discarded() && out.is_object();
}

// Holds an exclusive lock on "cardsim.json.lock" while a section is read, changed and
// written back, so the two reader libraries (and other processes) never lose each
// other's changes.
class FileLock
{
public:
    // If the lock file cannot be opened, m_fd stays -1 and the section is written without a lock.
    FileLock()
    {
        m_fd = ::open((stateFilePath() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~FileLock()
    {
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};

bool writeFile(const json& doc)
{
    const std::string path = stateFilePath();
    // Unique per library and process: the temporary file is ours alone until renamed.
    const std::string temp = path + ".tmp" + std::to_string(getpid()) + "-" +
                             std::to_string(reinterpret_cast<uintptr_t>(&anchor));
    {
        std::ofstream outFile(temp, std::ios::binary | std::ios::trunc);
        if (!outFile)
            return false;
        outFile << doc.dump(2) << '\n';
        outFile.flush();
        if (!outFile) {
            std::remove(temp.c_str());
            return false;
        }
    }
    // rename replaces the target in one step on POSIX, so a reader sees either the old file or the
    // new one, never half of one.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

// A missing "reader" or a missing or null "port" keeps Reader's defaults; a value of the wrong
// type fails the whole load.
bool readReader(const json& section, Reader& reader)
{
    reader = Reader{};
    if (section.contains("reader")) {
        if (!section["reader"].is_boolean())
            return false;
        reader.present = section["reader"].get<bool>();
    }
    if (section.contains("port") && !section["port"].is_null()) {
        if (!section["port"].is_number_integer())
            return false;
        reader.port = section["port"].get<int>();
    }
    return true;
}

void writeReader(json& section, const Reader& reader)
{
    section["reader"] = reader.present;
    // An unset port is written as null, which readReader reads back as unset.
    section["port"] = reader.port ? json(*reader.port) : json(nullptr);
}

bool isBlankRequest(const json& card)
{
    return card.is_string() && card.get<std::string>() == "blank";
}

bool isNoCard(const json& card)
{
    return card.is_null() || (card.is_string() && card.get<std::string>() == "none");
}

} // namespace

// Big-endian from block 0's first four bytes, the reverse of blankM1Card: uid 0x12345678 is stored
// as 12 34 56 78.
uint32_t M1Card::uid() const
{
    return uint32_t(blocks[0][0]) << 24 | uint32_t(blocks[0][1]) << 16 |
           uint32_t(blocks[0][2]) << 8 | uint32_t(blocks[0][3]);
}

ContactCard blankContactCard()
{
    return ContactCard{};
}

M1Card blankM1Card(uint32_t uid)
{
    M1Card card;
    auto& b0 = card.blocks[0];
    b0[0] = uint8_t(uid >> 24);
    b0[1] = uint8_t(uid >> 16);
    b0[2] = uint8_t(uid >> 8);
    b0[3] = uint8_t(uid);
    // For 12 34 56 78 this is 0x08.
    b0[4] = b0[0] ^ b0[1] ^ b0[2] ^ b0[3]; // check byte
    b0[5] = 0x08;                          // SAK of a Classic 1K
    b0[6] = 0x04;
    b0[7] = 0x00;
    // Every sector's last block (3, 7, ... 63) gets the same 16-byte trailer; the data blocks keep
    // M1Card's defaults.
    for (int sector = 0; sector < 16; ++sector) {
        auto& t = card.blocks[size_t(sector * 4 + 3)];
        const uint8_t trailer[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                     0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        std::copy(std::begin(trailer), std::end(trailer), t.begin());
    }
    return card;
}

std::string stateFilePath()
{
#ifdef SHOPSHELL_ADMIN_DIR
    // An installed build: the state is the user's own, in the data folder of the account
    // (from the account database, like the program's own files).
    if (const std::string installed = SHOPSHELL_ADMIN_DIR; !installed.empty()) {
        // Without an account entry the home is empty and the path starts at "/.local".
        const struct passwd* account = ::getpwuid(::getuid());
        const std::string home = account && account->pw_dir ? account->pw_dir : "";
        return home + "/.local/share/shopshell/cardsim.json";
    }
#endif
    // Otherwise the file sits beside the library that holds this code, or in the current folder
    // when dladdr gives no path.
    Dl_info info{};
    std::string folder = ".";
    if (dladdr(reinterpret_cast<void*>(&anchor), &info) && info.dli_fname) {
        const std::string lib = info.dli_fname;
        const auto slash = lib.find_last_of('/');
        if (slash != std::string::npos)
            folder = lib.substr(0, slash);
    }
    return folder + "/cardsim.json";
}

// Created on first use; there is one per library that holds this code.
std::mutex& simMutex()
{
    static std::mutex m;
    return m;
}

int32_t nextHandle()
{
    static int32_t next = 0;
    // Starts at 0, so the first handle is 1; after 0x7FFF (32767) it wraps to 1, so a handle is
    // never 0 or negative.
    next = next >= 0x7FFF ? 1 : next + 1;
    return next;
}

// Reads only the first bytes*2 characters; any more are ignored. Either case of letter is
// accepted.
bool parseHex(const std::string& text, uint8_t* out, size_t bytes)
{
    if (text.size() < bytes * 2)
        return false;
    for (size_t i = 0; i < bytes; ++i) {
        const int hi = shopshell::hexDigitValue(text[2 * i]);
        const int lo = shopshell::hexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// Upper-case digits, two per byte: {0x0A, 0xFF} gives "0AFF".
std::string toHex(const uint8_t* data, size_t bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes * 2);
    for (size_t i = 0; i < bytes; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

bool loadContact(ContactState& out)
{
    try {
        json doc;
        if (!readFile(doc))
            return false;
        out = ContactState{};
        if (!doc.contains("contact"))
            return true;
        const json& sec = doc["contact"];
        if (!sec.is_object() || !readReader(sec, out.reader))
            return false;
        if (!sec.contains("card") || isNoCard(sec["card"]))
            return true;
        const json& card = sec["card"];
        if (isBlankRequest(card)) {
            out.card = blankContactCard();
            return true;
        }
        if (!card.is_object())
            return false;
        ContactCard c;
        const std::string mem = card.value("memory", std::string());
        // Up to 256 bytes as 512 hex digits; bytes past the given ones keep ContactCard's
        // defaults.
        if (mem.size() % 2 != 0 || mem.size() > 512)
            return false;
        if (!parseHex(mem, c.memory.data(), mem.size() / 2))
            return false;
        if (!parseHex(card.value("psc", std::string("FFFFFF")), c.psc.data(), 3))
            return false;
        // A missing counter means 3; only 0 to 3 is accepted.
        c.errorCounter = card.value("errorCounter", 3);
        if (c.errorCounter < 0 || c.errorCounter > 3)
            return false;
        out.card = c;
        return true;
    } catch (...) {
        return false;
    }
}

bool loadM1(M1State& out)
{
    try {
        json doc;
        if (!readFile(doc))
            return false;
        out = M1State{};
        if (!doc.contains("m1"))
            return true;
        const json& sec = doc["m1"];
        if (!sec.is_object() || !readReader(sec, out.reader))
            return false;
        if (!sec.contains("card") || isNoCard(sec["card"]))
            return true;
        const json& card = sec["card"];
        if (isBlankRequest(card)) {
            // "blank" asks for a fresh card with this fixed UID.
            out.card = blankM1Card(0xA1B2C3D4u);
            return true;
        }
        // Exactly 64 blocks, each exactly 32 hex digits.
        if (!card.is_object() || !card.contains("blocks") || !card["blocks"].is_array() ||
            card["blocks"].size() != 64)
            return false;
        M1Card c;
        for (size_t i = 0; i < 64; ++i) {
            const json& block = card["blocks"][i];
            if (!block.is_string() || block.get<std::string>().size() != 32 ||
                !parseHex(block.get<std::string>(), c.blocks[i].data(), 16))
                return false;
        }
        out.card = c;
        return true;
    } catch (...) {
        return false;
    }
}

bool saveContact(const ContactState& state)
{
    try {
        const FileLock lock;
        json doc;
        // A file that does not parse is replaced by a document holding only this section.
        if (!readFile(doc))
            doc = json::object();
        json sec = json::object();
        writeReader(sec, state.reader);
        if (state.card) {
            // All 256 memory bytes are written, so a card loaded from shorter memory text is saved
            // at full length.
            sec["card"] = {{"psc", toHex(state.card->psc.data(), 3)},
                           {"errorCounter", state.card->errorCounter},
                           {"memory", toHex(state.card->memory.data(), 256)}};
        } else {
            sec["card"] = nullptr;
        }
        doc["contact"] = sec;
        return writeFile(doc);
    } catch (...) {
        return false;
    }
}

bool saveM1(const M1State& state)
{
    try {
        const FileLock lock;
        json doc;
        if (!readFile(doc))
            doc = json::object();
        json sec = json::object();
        writeReader(sec, state.reader);
        if (state.card) {
            json blocks = json::array();
            for (const auto& b : state.card->blocks)
                blocks.push_back(toHex(b.data(), 16));
            sec["card"] = {{"blocks", blocks}};
        } else {
            sec["card"] = nullptr;
        }
        doc["m1"] = sec;
        return writeFile(doc);
    } catch (...) {
        return false;
    }
}

} // namespace cardsim
