#pragma once

#include "cards/CardReaderApi.h"

#include <QString>

namespace shopshell {

// The card readers through the system's smart-card service (pcsc-lite on Linux, WinSCard on
// Windows): the same two function tables as the vendor libraries, implemented with PC/SC
// commands, so the card operations run unchanged over any reader that speaks them.
//
// Contactless cards (MIFARE Classic 1K) use the PC/SC storage-card commands: get the UID
// (FF CA), load a key (FF 82), authenticate a block (FF 86), read (FF B0), write (FF D6).
// Contact cards (SLE4442-type memory cards) use the commands of ACS-compatible contact
// readers: select the card type (FF A4 .. 06), read (FF B0), present the PSC (FF 20; only
// the answer 90 07 means the card accepted it), write (FF D6), change the PSC (FF D2).
//
// Each opening call (rf_init, auto_init) opens its own PC/SC context; the card is connected
// exclusively at the first card command and both are released by the closing call
// (rf_exit, ic_exit), also after a failure. The port and baud rate have no meaning here.
// No call waits for a card: the readers' state is looked up once with a zero timeout.

// Which readers the two card kinds use: a part of the reader's PC/SC name, matched without
// regard to case. When empty, the card in a reader tells the kind: an answer-to-reset of a
// PC/SC storage card naming MIFARE Classic 1K is M1; a reader whose card accepts the
// SLE4442 card-type selection is contact.
struct PcscOptions
{
    QString m1Reader;
    QString contactReader;
};

// The options the adapter uses from now on (any thread).
void setPcscOptions(const PcscOptions& options);
PcscOptions pcscOptions();
// [DEVICES] PCSC_M1 and PCSC_CONTACT of a settings file.
PcscOptions pcscOptionsFromSettings(const QString& settingsFile);

// The function tables over PC/SC; they live for the whole process.
const CardReaders& pcscCardReaders();

// True when `atr` is a PC/SC storage-card answer-to-reset naming MIFARE Classic 1K.
bool isMifareClassic1kAtr(const unsigned char* atr, unsigned long length);

} // namespace shopshell
