#pragma once

#include "cards/CardReaderApi.h"

#include <QString>

#include <mutex>

namespace shopshell {

// Card types.
inline constexpr int CardTypeContact = 0; // PSC-protected contact memory card
inline constexpr int CardTypeM1 = 1;      // contactless MIFARE Classic (M1) card

// Result codes of the card operations (0 is success).
enum CardResult : int
{
    CardOk = 0,
    CardBadTypeOrError = -1,     // type other than 0 or 1, or an error inside the operation
    CardReaderNotOpened = -100,  // the reader did not open; contact: the status query failed
    CardNoCard = -101,           // M1: no card answered the card request
    CardContactFailed = -102,    // contact: password conversion, PSC check or change, memory
    CardKeyFailed = -103,        // M1: key load, sector authentication or trailer write
    CardReadBlockFailed = -104,  // M1: reading the data block
    CardWriteBlockFailed = -106, // M1: writing the data block
    // Refused before the reader is opened, so the card is not touched:
    CardNumberDoesNotFit = -107, // M1: over 16 characters or a character above code 255;
                                 // contact: over 200 bytes or not representable in ANSI
    CardPasswordLength = -108,   // M1: a password of other than 12 digits; contact: under 6
};

// The most a contact card read gives back, and so the longest number worth writing.
inline constexpr int ContactNumberMaxBytes = 200;
// Bytes in the M1 data block that carries the number.
inline constexpr int M1NumberMaxChars = 16;

// Every operation opens the reader, works, beeps on success and closes the reader again.
// They block the calling thread while the reader works and may run on any thread. One
// process-wide lock is held from the opening to the closing call, so the page's card read
// and the card-making window never work with a reader at the same time: an operation waits
// for the one in hand to end. Run them off a window's thread.
//
// `readers` are the library tables to call (cardReaders() in the program; tests hand in
// their own). Incomplete tables give -1 without any call.

// The lock held around each complete operation (from the opening to the closing call).
std::mutex& cardOperationLock();

// Type 0 runs WriteContactCard, type 1 WriteM1Card; other types give -1.
int WriteCard(const CardReaders& readers, int cardType, const QString& cardNo, int port, int baud,
              const QString& initialPassword, const QString& makingPassword);
// Type 0 runs ReadContactCard, type 1 ReadM1Card; other types give -1. `cardNo` is set
// only when the result is 0.
int ReadCard(const CardReaders& readers, int cardType, int port, int baud, const QString& password,
             QString& cardNo);

// Contact card: the number from address 0, PSC changed to the card-making password.
int WriteContactCard(const CardReaders& readers, const QString& cardNo, int port, int baud,
                     const QString& initialPassword, const QString& makingPassword);
// M1 card: sector 2 and 1 trailers keyed with the card-making password, then the number
// in block 4. The contactless reader is always opened on port 0.
int WriteM1Card(const CardReaders& readers, const QString& cardNo, int port, int baud,
                const QString& initialPassword, const QString& makingPassword);
int ReadContactCard(const CardReaders& readers, int port, int baud, const QString& password,
                    QString& cardNo);
int ReadM1Card(const CardReaders& readers, int port, int baud, const QString& password,
               QString& cardNo);

// Reads the card number for a page: `defaultCardType` is "0" (contact), "1" (M1) or ""
// and applies when set.ini names no card type. Gives "" when no card was read. Uses the
// user's card settings before the shop's (ICSET of the user's and of the admin set.ini)
// and the libraries loaded at start. Safe to call off the main thread.
QString ReadCardNo(const QString& defaultCardType);
// The same with the settings file and the library tables given; keys missing in
// `settingsFile` come from `shopSettingsFile` when one is given.
QString ReadCardNo(const CardReaders& readers, const QString& settingsFile,
                   const QString& defaultCardType, const QString& shopSettingsFile = {});

// Reader parameters from the ICSET texts: the port is the text after its first three
// characters as a decimal number (`defaultPort` when that is no number); the baud rate
// the text as a number, 9600 when it is no number.
int cardPortFromSetting(const QString& icCom, int defaultPort);
int cardBaudFromSetting(const QString& icRate);
// The card type text read strictly as a decimal number; false when it is none.
bool cardTypeFromSetting(const QString& icType, int* type);

} // namespace shopshell
