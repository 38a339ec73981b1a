// The page's card-number read (ReadCardNo on an M1 card) through the PC/SC backend, beside
// the floor: the same command sequence sent by a minimal client straight to pcsc-lite
// (context, reader list, reader state, exclusive connect, get UID, load key, authenticate,
// read block 4, disconnect with reset, release). Both run against the same virtual card on
// a pcscd of the benchmark's own (the tests' bed: vsmartcard-vpcd and vicc_card.py).
//
//   bench_pcsc [ROUNDS]   median of ROUNDS reads each (default 200); goal: within 1.3x
//   bench_pcsc --short    one read each, nothing judged
#include "PcscTestBed.h"

#include "cards/CardAccess.h"
#include "cards/PcscReaders.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;
using namespace shopshell;
using shopshell::test::PcscTestBed;

namespace {

bool transmitOk(SCARDHANDLE card, DWORD protocol, const std::vector<unsigned char>& apdu,
                unsigned char* out = nullptr)
{
    unsigned char buffer[260];
    DWORD length = sizeof(buffer);
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    if (SCardTransmit(card, pci, apdu.data(), DWORD(apdu.size()), nullptr, buffer, &length) !=
            SCARD_S_SUCCESS ||
        length < 2 || buffer[length - 2] != 0x90 || buffer[length - 1] != 0x00)
        return false;
    if (out)
        std::memcpy(out, buffer, length - 2);
    return true;
}

// The floor: what a minimal program sends for one card-number read.
bool floorRead(const std::string& reader)
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    bool ok = false;
    DWORD size = 0;
    if (SCardListReaders(context, nullptr, nullptr, &size) == SCARD_S_SUCCESS) {
        std::string names(size, '\0');
        SCardListReaders(context, nullptr, names.data(), &size);
        SCARD_READERSTATE state;
        std::memset(&state, 0, sizeof(state));
        state.szReader = reader.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        if (SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS &&
            (state.dwEventState & SCARD_STATE_PRESENT) &&
            SCardConnect(context, reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                         &protocol) == SCARD_S_SUCCESS) {
            unsigned char block[16];
            ok = transmitOk(card, protocol, {0xFF, 0xCA, 0x00, 0x00, 0x00}) &&
                 transmitOk(card, protocol,
                            {0xFF, 0x82, 0x00, 0x00, 0x06, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}) &&
                 transmitOk(card, protocol,
                            {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00}) &&
                 transmitOk(card, protocol, {0xFF, 0xB0, 0x00, 0x04, 0x10}, block) &&
                 std::memcmp(block, "M1-7", 4) == 0;
            SCardDisconnect(card, SCARD_RESET_CARD);
        }
    }
    SCardReleaseContext(context);
    return ok;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool shortRun = argc > 1 && std::strcmp(argv[1], "--short") == 0;
    const int rounds = shortRun ? 1 : (argc > 1 ? std::max(1, std::atoi(argv[1])) : 200);
    if (qEnvironmentVariableIsEmpty("SHOPSHELL_SOURCE_DIR"))
        qputenv("SHOPSHELL_SOURCE_DIR", SHOPSHELL_SOURCE_DIR);

    PcscTestBed& bed = PcscTestBed::instance();
    QTemporaryDir dir;
    const QString cardFile = dir.filePath(u"m1.json"_s);
    if (!bed.start() || !bed.insert(0, PcscTestBed::Card::M1, cardFile)) {
        std::fprintf(stderr, "bench_pcsc: no virtual reader: %s\n", qPrintable(bed.error()));
        return 1;
    }
    setPcscOptions({});
    if (WriteCard(pcscCardReaders(), CardTypeM1, u"M1-7"_s, 0, 9600, u"FFFFFFFFFFFF"_s,
                  u"A1A2A3A4A5A6"_s) != CardOk) {
        std::fprintf(stderr, "bench_pcsc: the card could not be made\n");
        return 1;
    }
    const QString ini = dir.filePath(u"set.ini"_s);
    {
        QFile f(ini);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        f.write("[ICSET]\nIC_ICTYPE=1\nIC_ICPWD=A1A2A3A4A5A6\n");
    }
    const std::string reader = PcscTestBed::readerName(0).toStdString();

    std::vector<double> program;
    std::vector<double> direct;
    std::vector<double> floor;
    int failures = 0;
    // Alternating rounds, so a change in the machine's load falls on both alike.
    for (int i = 0; i < rounds + (shortRun ? 0 : 5); ++i) {
        QElapsedTimer t;
        t.start();
        const bool a = ReadCardNo(pcscCardReaders(), ini, u"1"_s) == u"M1-7"_s;
        const double programMs = double(t.nsecsElapsed()) / 1e6;
        // The card operation alone, without the settings file ReadCardNo reads first.
        t.restart();
        QString number;
        const bool c =
            ReadCard(pcscCardReaders(), CardTypeM1, 0, 9600, u"A1A2A3A4A5A6"_s, number) == CardOk &&
            number == u"M1-7"_s;
        const double directMs = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        const bool b = floorRead(reader);
        const double floorMs = double(t.nsecsElapsed()) / 1e6;
        failures += !a + !b + !c;
        if (!shortRun && i < 5)
            continue; // warm-up
        program.push_back(programMs);
        direct.push_back(directMs);
        floor.push_back(floorMs);
    }
    bed.stop();
    if (failures > 0) {
        std::fprintf(stderr, "bench_pcsc: %d reads failed\n", failures);
        return 1;
    }
    const double p = median(program);
    const double d = median(direct);
    const double f = median(floor);
    std::printf("card-number read over PC/SC (virtual M1 card, %d rounds)\n", rounds);
    std::printf("  %-34s median %8.2f ms\n", "ReadCardNo (PC/SC backend)", p);
    std::printf("  %-34s median %8.2f ms\n", "  of it ReadCard (no set.ini read)", d);
    std::printf("  %-34s median %8.2f ms\n", "floor: same commands to pcsc-lite", f);
    std::printf("  ratio %.2fx (goal within 1.3x)%s\n", f > 0 ? p / f : 0.0,
                shortRun ? " [short run: not judged]" : "");
    return 0;
}
