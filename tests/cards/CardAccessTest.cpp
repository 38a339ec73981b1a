/*
 * Tests WriteCard, ReadCard and ReadCardNo against simulated card reader libraries held by
 * CardSimBench, which logs every library call into one shared list and keeps reader and card state
 * in a JSON file in its folder. Each test places cards, calls a function with a CardReaders table
 * of function pointers, then compares the logged calls, the result code and the card contents.
 * CardSimBench::forced() overrides the result of a named library function until it is cleared.
 * Some tests copy a table and swap single pointers to inject failures or count open readers. The
 * threaded tests check that card operations are serialized and that simulated state is not lost.
 */
#include "CardSimBench.h"

#include "cards/CardAccess.h"
#include "common/Settings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using namespace shopshell;
using shopshell::test::CardSimBench;

namespace {

// Twelve hex digits for an M1 key and six for a contact card PSC, the lengths the write and read
// calls below accept. Key2 is a second M1 key to change to.
const QString F12 = u"FFFFFFFFFFFF"_s;
const QString F6 = u"FFFFFF"_s;
const QString Key2 = u"A1A2A3A4A5A6"_s;

// The simulator's shared call log. Tests clear it before the part they check, because earlier
// writes in the same test also append to it.
QStringList& calls()
{
    return CardSimBench::calls();
}

class CardAccessTest : public ::testing::Test
{
protected:
    // Every test needs the simulated libraries, so a missing library fails each test here instead
    // of producing misleading result codes.
    void SetUp() override { ASSERT_TRUE(bench.ok()) << "simulated reader libraries not found"; }

    // Writes with type M1, port 5 and 9600 baud; for M1 the port has no effect, as
    // M1PortHasNoEffect shows.
    int writeM1(const QString& no, const QString& initial = F12, const QString& making = F12)
    {
        return WriteCard(bench.readers(), CardTypeM1, no, 5, 9600, initial, making);
    }
    int readM1(QString& no, const QString& pwd = F12)
    {
        return ReadCard(bench.readers(), CardTypeM1, 5, 9600, pwd, no);
    }
    // The contact helpers default to port 1, which reaches the library as index 0.
    int writeContact(const QString& no, int port = 1, const QString& initial = F6,
                     const QString& making = F6)
    {
        return WriteCard(bench.readers(), CardTypeContact, no, port, 9600, initial, making);
    }
    int readContact(QString& no, int port = 1, const QString& pwd = F6)
    {
        return ReadCard(bench.readers(), CardTypeContact, port, 9600, pwd, no);
    }
    // Replaces the settings file read by ReadCardNo. The ASSERT inside ends only this helper, so a
    // failed open is reported but the calling test carries on.
    void writeSettings(const QByteArray& ini)
    {
        QFile f(bench.settingsFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(ini);
    }

    CardSimBench bench;
};

// --- dispatch --------------------------------------------------------------------------

TEST_F(CardAccessTest, OtherCardTypesGiveMinusOneAndTouchNoLibrary)
{
    // Cards are placed so that any call reaching a library could succeed. The empty log then
    // proves types 2, -1 and 3 are refused before any library call, and no stays untouched.
    bench.placeM1Card(u"blank"_s);
    bench.placeContactCard(u"blank"_s);
    QString no = u"kept"_s;
    for (int type : {2, -1, 3}) {
        EXPECT_EQ(WriteCard(bench.readers(), type, u"1"_s, 1, 9600, F12, F12), -1);
        EXPECT_EQ(ReadCard(bench.readers(), type, 1, 9600, F12, no), -1);
    }
    EXPECT_EQ(no, u"kept"_s);
    EXPECT_TRUE(calls().isEmpty()) << calls().join(u' ').toStdString();
}

TEST_F(CardAccessTest, WithoutLoadedLibrariesEveryOperationGivesMinusOne)
{
    // A default-constructed CardReaders has no function pointers, and both card types return -1
    // instead of calling through them.
    const CardReaders none{};
    QString no;
    EXPECT_EQ(WriteCard(none, 0, u"1"_s, 1, 9600, F6, F6), -1);
    EXPECT_EQ(WriteCard(none, 1, u"1"_s, 1, 9600, F12, F12), -1);
    EXPECT_EQ(ReadCard(none, 0, 1, 9600, F6, no), -1);
    EXPECT_EQ(ReadCard(none, 1, 1, 9600, F12, no), -1);
    // The process-wide tables stay empty in a test that never loads them.
    EXPECT_EQ(ReadCardNo(u"1"_s), QString());
}

// --- M1 --------------------------------------------------------------------------------

TEST_F(CardAccessTest, M1WriteFollowsTheSectorOrderAndReadsBack)
{
    bench.placeM1Card(u"blank"_s);
    ASSERT_EQ(writeM1(u"12345"_s, F12, Key2), 0);
    // Both sector trailers get the new key, the fixed middle text and the new key again. The data
    // block holds the number's character codes in hex, padded with zeros to 32 digits: "12345"
    // gives 3132333435 plus 22 zeros.
    const QString trailer = Key2 + u"ff078069"_s + Key2;
    const QString data = u"3132333435"_s + QString(22, u'0');
    // The port argument (5) is not used: the contactless reader always opens on port 0.
    const QStringList expected{u"rf_init(0,9600)"_s,
                               u"rf_card(h,1)"_s,
                               u"rf_load_key_hex(h,0,2,FFFFFFFFFFFF)"_s,
                               u"rf_authentication(h,0,2)"_s,
                               u"rf_write_hex(h,11,"_s + trailer + u")"_s,
                               u"rf_load_key_hex(h,0,1,FFFFFFFFFFFF)"_s,
                               u"rf_authentication(h,0,1)"_s,
                               u"rf_write_hex(h,7,"_s + trailer + u")"_s,
                               u"rf_load_key_hex(h,0,1,"_s + trailer + u")"_s,
                               u"rf_authentication(h,0,1)"_s,
                               u"rf_write_hex(h,4,"_s + data + u")"_s,
                               u"rf_beep(h,10)"_s,
                               u"rf_halt(h)"_s,
                               u"rf_reset(h,10)"_s,
                               u"rf_exit(h)"_s};
    // Sector 2's trailer (block 11) is written before sector 1's (block 7), each after
    // authenticating with the initial key. Sector 1 is then authenticated with the trailer text
    // before data block 4 is written. The beep comes only after the writes succeed, and halt,
    // reset and exit close the reader.
    EXPECT_EQ(calls(), expected);
    // What the card holds afterwards.
    EXPECT_EQ(bench.m1Block(4), data.toUpper());
    EXPECT_EQ(bench.m1Block(7), (Key2 + u"FF078069"_s + Key2).toUpper());
    EXPECT_EQ(bench.m1Block(11), bench.m1Block(7));
    EXPECT_EQ(bench.m1Block(15), u"FFFFFFFFFFFFFF078069FFFFFFFFFFFF"_s); // sector 3 untouched

    calls().clear();
    QString no;
    // Reading authenticates sector 1 with the given key and reads block 4 only; the zero padding
    // is dropped from the number.
    ASSERT_EQ(readM1(no, Key2), 0);
    EXPECT_EQ(no, u"12345"_s);
    const QStringList expectedRead{u"rf_init(0,9600)"_s,
                                   u"rf_card(h,1)"_s,
                                   u"rf_load_key_hex(h,0,1,A1A2A3A4A5A6)"_s,
                                   u"rf_authentication(h,0,1)"_s,
                                   u"rf_read_hex(h,4)"_s,
                                   u"rf_beep(h,10)"_s,
                                   u"rf_halt(h)"_s,
                                   u"rf_reset(h,10)"_s,
                                   u"rf_exit(h)"_s};
    EXPECT_EQ(calls(), expectedRead);
}

TEST_F(CardAccessTest, M1NumbersUpToSixteenCharactersFillTheBlockAndReadBackWhole)
{
    struct Case
    {
        QString number;
        QString block4;
    } cases[] = {
        {u"ABCDEFGHIJKLMNOP"_s, u"4142434445464748494A4B4C4D4E4F50"_s},
        {u"1"_s, u"31"_s + QString(30, u'0')},
        {u"Caf\u00e9"_s, u"436166E9"_s + QString(24, u'0')}, // codes up to 255 fit
    };
    // Sixteen characters fill the 32 hex digits exactly, and a shorter number is zero-padded. é
    // (code 0xE9) is written as one byte and read back as the same character.
    for (const Case& c : cases) {
        bench.placeM1Card(u"blank"_s);
        ASSERT_EQ(writeM1(c.number), 0) << c.number.toStdString();
        EXPECT_EQ(bench.m1Block(4), c.block4);
        QString no;
        ASSERT_EQ(readM1(no), 0);
        EXPECT_EQ(no, c.number);
    }
}

TEST_F(CardAccessTest, M1PortHasNoEffect)
{
    // Zero, positive and negative ports alike open port 0, while the baud rate is passed through.
    for (int port : {0, 1, 3, -7}) {
        bench.placeM1Card(u"blank"_s);
        calls().clear();
        ASSERT_EQ(WriteCard(bench.readers(), 1, u"77"_s, port, 19200, F12, F12), 0);
        QString no;
        ASSERT_EQ(ReadCard(bench.readers(), 1, port, 19200, F12, no), 0);
        EXPECT_EQ(no, u"77"_s);
        EXPECT_EQ(calls().filter(u"rf_init"_s),
                  QStringList({u"rf_init(0,19200)"_s, u"rf_init(0,19200)"_s}));
    }
}

TEST_F(CardAccessTest, M1MadeTwiceWithTheFactoryKeyFailsAtFirstAuthenticationAndChangesNothing)
{
    bench.placeM1Card(u"blank"_s);
    ASSERT_EQ(writeM1(u"1001"_s, F12, Key2), 0);
    // After the first write, sector 2 no longer opens with twelve F. The second write therefore
    // fails at its first authentication, before writing anything.
    const QJsonObject before = bench.state();
    calls().clear();
    // -103 and the closing calls follow straight after the failed authentication, with no trailer
    // write and no beep.
    EXPECT_EQ(writeM1(u"2002"_s, F12, Key2), -103);
    const QStringList expected{u"rf_init(0,9600)"_s,
                               u"rf_card(h,1)"_s,
                               u"rf_load_key_hex(h,0,2,FFFFFFFFFFFF)"_s,
                               u"rf_authentication(h,0,2)"_s,
                               u"rf_halt(h)"_s,
                               u"rf_reset(h,10)"_s,
                               u"rf_exit(h)"_s};
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(bench.state(), before);
    // Made once more with the right initial password it works.
    EXPECT_EQ(writeM1(u"2002"_s, Key2, Key2), 0);
    QString no;
    EXPECT_EQ(readM1(no, Key2), 0);
    EXPECT_EQ(no, u"2002"_s);
}

TEST_F(CardAccessTest, M1ResultCodes)
{
    // No reader: -100, and no closing calls after a failed open.
    bench.placeM1Card(u"blank"_s, false);
    QString no = u"kept"_s;
    EXPECT_EQ(writeM1(u"1"_s), -100);
    EXPECT_EQ(readM1(no), -100);
    EXPECT_EQ(calls(), QStringList({u"rf_init(0,9600)"_s, u"rf_init(0,9600)"_s}));

    // No card: -101, reader closed.
    bench.placeM1Card(u"none"_s);
    calls().clear();
    EXPECT_EQ(writeM1(u"1"_s), -101);
    EXPECT_EQ(readM1(no), -101);
    // Both operations got a reader handle and closed it with rf_exit before returning -101.
    EXPECT_EQ(calls().filter(u"rf_exit"_s).size(), 2);

    // Wrong key on reading: -103.
    bench.placeM1Card(u"blank"_s);
    // Key2 does not match the blank card's key, so authentication fails.
    EXPECT_EQ(readM1(no, Key2), -103);
    // A key text that is no hexadecimal key: -103 (the library refuses it).
    EXPECT_EQ(writeM1(u"1"_s, u"GGGGGGGGGGGG"_s, F12), -103);
    // A refused trailer write: -103.
    CardSimBench::forced()["rf_write_hex"] = 1;
    // Forcing rf_write_hex to 1 makes the first trailer write fail, which is reported as -103, the
    // same code as a failed authentication.
    EXPECT_EQ(writeM1(u"1"_s), -103);
    CardSimBench::forced().clear();
    // None of the failures above changed the number passed in.
    EXPECT_EQ(no, u"kept"_s);

    // Reading the block refused: -104.
    bench.placeM1Card(u"blank"_s);
    ASSERT_EQ(writeM1(u"55"_s), 0);
    // A forced read result of 0x0104 comes back as -104.
    CardSimBench::forced()["rf_read_hex"] = 0x0104;
    EXPECT_EQ(readM1(no), -104);
    EXPECT_EQ(no, u"kept"_s);
    CardSimBench::forced().clear();
}

TEST_F(CardAccessTest, M1FailedDataWriteLeavesBothSectorsKeyed)
{
    bench.placeM1Card(u"blank"_s);
    // Only the data block write fails; the trailer writes reach the card.
    static RfWriteHexFn* real = nullptr;
    real = bench.readers().rf.rf_write_hex;
    CardReaders readers = bench.readers();
    readers.rf.rf_write_hex = [](int32_t handle, int32_t block, const char* data) -> int32_t {
        if (block == 4)
            return 0x0106;
        return real(handle, block, data);
    };
    // The forced 0x0106 on the data block gives -106. By then both trailers hold Key2, so the card
    // is keyed but holds no number.
    EXPECT_EQ(WriteCard(readers, 1, u"42"_s, 1, 9600, F12, Key2), -106);
    EXPECT_EQ(calls().mid(calls().size() - 3),
              QStringList({u"rf_halt(h)"_s, u"rf_reset(h,10)"_s, u"rf_exit(h)"_s}));
    // No beep on failure, but the reader is still halted, reset and closed.
    EXPECT_TRUE(calls().filter(u"rf_beep"_s).isEmpty());
    EXPECT_EQ(bench.m1Block(7).left(12), Key2);
    EXPECT_EQ(bench.m1Block(11).left(12), Key2);
    EXPECT_EQ(bench.m1Block(4), QString(32, u'0'));
}

TEST_F(CardAccessTest, ResultsAreTestedOnTheirLow16Bits)
{
    // With highBits set, writes and reads of both card types still succeed, so success is judged
    // on the low 16 bits of each result.
    CardSimBench::highBits() = true;
    bench.placeM1Card(u"blank"_s);
    bench.placeContactCard(u"blank"_s);
    EXPECT_EQ(writeM1(u"321"_s), 0);
    EXPECT_EQ(writeContact(u"654"_s), 0);
    QString no;
    EXPECT_EQ(readM1(no), 0);
    EXPECT_EQ(no, u"321"_s);
    EXPECT_EQ(readContact(no), 0);
    EXPECT_EQ(no, u"654"_s);
    // A handle is valid only above 0 as a whole 32-bit number.
    CardSimBench::forced()["rf_init"] = int32_t(0x80000000u);
    EXPECT_EQ(readM1(no), -100);
    CardSimBench::forced()["auto_init"] = 0;
    EXPECT_EQ(readContact(no), -100);
}

// --- contact ---------------------------------------------------------------------------

TEST_F(CardAccessTest, ContactWriteChangesThePscBeforeTheNumberAndReadsBack)
{
    bench.placeContactCard(u"blank"_s);
    // Port 3 reaches auto_init as 2. asc_hex turns each password into 3 bytes. The initial PSC is
    // compared and the new PSC written, and only then are the number's 6 bytes written at address
    // 0, with no terminating zero.
    ASSERT_EQ(writeContact(u"123456"_s, 3, F6, u"12AB34"_s), 0);
    const QStringList expected{u"auto_init(2,9600)"_s,
                               u"get_status(h,0)"_s,
                               u"asc_hex(FFFFFF,3)"_s,
                               u"cmp_dvsc(h,3,FFFFFF)"_s,
                               u"asc_hex(12AB34,3)"_s,
                               u"swr_dvsc(h,3,12AB34)"_s,
                               u"swr_eeprom(h,0,6,313233343536)"_s,
                               u"dv_beep(h,10)"_s,
                               u"ic_exit(h)"_s};
    EXPECT_EQ(calls(), expected);
    // The card keeps the new PSC, and the byte after the number is still the blank card's zero.
    EXPECT_EQ(bench.contactPsc(), u"12AB34"_s);
    EXPECT_EQ(bench.contactMemory().left(7), QByteArray("123456\0", 7));

    calls().clear();
    QString no;
    // The comparison gets the first six hex digits in upper case, "12AB34"; the read then asks for
    // 200 bytes from address 0.
    ASSERT_EQ(readContact(no, 3, u"12ab34FFFFFF"_s), 0); // only the first 6 digits count
    EXPECT_EQ(no, u"123456"_s);
    const QStringList expectedRead{u"auto_init(2,9600)"_s,
                                   u"get_status(h,0)"_s,
                                   u"asc_hex(12ab34FFFFFF,3)"_s,
                                   u"cmp_dvsc(h,3,12AB34)"_s,
                                   u"srd_eeprom(h,0,200)"_s,
                                   u"dv_beep(h,10)"_s,
                                   u"ic_exit(h)"_s};
    EXPECT_EQ(calls(), expectedRead);
}

TEST_F(CardAccessTest, ContactShorterNumberKeepsTheOldTail)
{
    bench.placeContactCard(u"blank"_s);
    ASSERT_EQ(writeContact(u"123456"_s), 0);
    // "789" overwrites only three bytes. The read stops at the first zero, so it returns "789456".
    ASSERT_EQ(writeContact(u"789"_s), 0);
    QString no;
    ASSERT_EQ(readContact(no), 0);
    EXPECT_EQ(no, u"789456"_s);
}

TEST_F(CardAccessTest, ContactReadTakesEverythingUpToTheFirstZeroAtMost200Bytes)
{
    QJsonObject card;
    card[u"psc"_s] = u"FFFFFF"_s;
    // 256 bytes of 'A' with no zero: the read stops at 200.
    card[u"memory"_s] = QString::fromLatin1(QByteArray(256, 'A').toHex());
    bench.placeContactCard(card);
    QString no;
    ASSERT_EQ(readContact(no), 0);
    EXPECT_EQ(no, QString(200, u'A'));

    // A zero at byte 2 ends the number, so the "34" after it is not returned.
    card[u"memory"_s] = QString::fromLatin1(QByteArray("12\0"
                                                       "34",
                                                       5)
                                                .toHex());
    bench.placeContactCard(card);
    ASSERT_EQ(readContact(no), 0);
    EXPECT_EQ(no, u"12"_s);
}

TEST_F(CardAccessTest, ContactWrongPscLowersTheErrorCounterAndThreeLockTheCard)
{
    bench.placeContactCard(u"blank"_s);
    // Setting the PSC to 123456 leaves the error counter at its full value of 3.
    ASSERT_EQ(writeContact(u"1"_s, 1, F6, u"123456"_s), 0);
    ASSERT_EQ(bench.contactErrorCounter(), 3);
    const QByteArray memory = bench.contactMemory();

    QString no = u"kept"_s;
    // Each wrong PSC lowers the counter by one and leaves no untouched.
    EXPECT_EQ(readContact(no, 1, u"654321"_s), -102);
    EXPECT_EQ(bench.contactErrorCounter(), 2);
    EXPECT_EQ(no, u"kept"_s);
    // A write with the wrong initial PSC changes nothing but the counter.
    calls().clear();
    EXPECT_EQ(writeContact(u"999"_s, 1, u"000000"_s, u"000000"_s), -102);
    EXPECT_EQ(bench.contactErrorCounter(), 1);
    EXPECT_TRUE(calls().filter(u"swr_"_s).isEmpty());
    EXPECT_EQ(calls().last(), u"ic_exit(h)"_s);
    EXPECT_EQ(bench.contactMemory(), memory);
    EXPECT_EQ(bench.contactPsc(), u"123456"_s);
    // The right PSC restores the counter.
    EXPECT_EQ(readContact(no, 1, u"123456"_s), 0);
    EXPECT_EQ(bench.contactErrorCounter(), 3);
    // Three wrong ones lock the card for good.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(readContact(no, 1, u"000000"_s), -102);
    // Once the counter is 0, even the right PSC is refused.
    EXPECT_EQ(bench.contactErrorCounter(), 0);
    EXPECT_EQ(readContact(no, 1, u"123456"_s), -102);
}

TEST_F(CardAccessTest, ContactResultCodes)
{
    QString no = u"kept"_s;
    // No reader: -100 without closing.
    bench.placeContactCard(u"blank"_s, false);
    EXPECT_EQ(writeContact(u"1"_s), -100);
    EXPECT_EQ(readContact(no), -100);
    // Port 1 reaches auto_init as index 0, and nothing is logged after either failed open.
    EXPECT_EQ(calls(), QStringList({u"auto_init(0,9600)"_s, u"auto_init(0,9600)"_s}));

    // Status query failing: -100, reader closed.
    bench.placeContactCard(u"blank"_s);
    calls().clear();
    // A forced get_status failure gives -100 like a missing reader. The reader was opened, though,
    // so ic_exit ends the log.
    CardSimBench::forced()["get_status"] = 1;
    EXPECT_EQ(readContact(no), -100);
    EXPECT_EQ(calls().last(), u"ic_exit(h)"_s);
    CardSimBench::forced().clear();

    // No card: the PSC check fails, -102.
    bench.placeContactCard(u"none"_s);
    // With no card the PSC comparison fails, so both operations give -102, not a separate no-card
    // code.
    EXPECT_EQ(readContact(no), -102);
    EXPECT_EQ(writeContact(u"1"_s), -102);

    // Passwords that do not convert: -102.
    bench.placeContactCard(u"blank"_s);
    // The bad text may be the initial PSC, the new PSC or the read PSC; each gives the same -102.
    EXPECT_EQ(writeContact(u"1"_s, 1, u"FFFFFG"_s, F6), -102);
    EXPECT_EQ(writeContact(u"1"_s, 1, F6, u"XYZXYZ"_s), -102);
    EXPECT_EQ(readContact(no, 1, u"zzzzzz"_s), -102);
    // PSC change refused, memory write refused, memory read refused: -102.
    for (const char* fn : {"swr_dvsc", "swr_eeprom"}) {
        CardSimBench::forced().clear();
        // Forcing either write function to fail gives -102, the same code as a wrong PSC.
        CardSimBench::forced()[fn] = 3;
        EXPECT_EQ(writeContact(u"1"_s), -102) << fn;
    }
    CardSimBench::forced().clear();
    CardSimBench::forced()["srd_eeprom"] = 3;
    // A refused memory read also leaves no untouched.
    EXPECT_EQ(readContact(no), -102);
    EXPECT_EQ(no, u"kept"_s);
}

TEST_F(CardAccessTest, ContactPortIsTheNumberMinusOne)
{
    bench.placeContactCard(u"blank"_s);
    for (int port : {3, 1, 0}) {
        calls().clear();
        writeContact(u"1"_s, port);
        // Port 0 becomes -1 and is passed on as is; the result of the write is not checked here.
        EXPECT_EQ(calls().first(), u"auto_init(%1,9600)"_s.arg(port - 1));
    }
}

// --- refusals of this program ----------------------------------------------------------

TEST_F(CardAccessTest, NumbersAndPasswordsThatDoNotFitAreRefusedBeforeAnyCall)
{
    bench.placeM1Card(u"blank"_s);
    bench.placeContactCard(u"blank"_s);
    const QJsonObject before = bench.state();
    struct Case
    {
        int type;
        QString number, initial, making;
        int code;
    } cases[] = {
        {1, QString(17, u'1'), F12, F12, -107},
        {1, u"12\u4e2d"_s, F12, F12, -107},        // above code 255
        {1, u"1\u00002"_s, F12, F12, -107},        // a zero would end the number
        {0, QString(201, u'1'), F6, F6, -107},     // reads give back 200 bytes at most
        {0, u"1\u20ac\U0001F600"_s, F6, F6, -107}, // not in the ANSI code page
        {1, u"1"_s, F6, F12, -108},
        {1, u"1"_s, F12, u"FFFFFFFFFFFFF"_s, -108},
        {0, u"1"_s, u"FFFFF"_s, F6, -108},
        {0, u"1"_s, F6, u""_s, -108},
    };
    // Every case is refused before any library call: a number that does not fit gives -107, and a
    // password of the wrong length gives -108. An M1 number may have at most 16 characters, each
    // with a code up to 255 and none zero. A contact number may have at most 200 bytes, all in the
    // ANSI code page. A 6- or 13-character M1 key and a 5-character or empty contact PSC are
    // refused.
    for (const Case& c : cases) {
        EXPECT_EQ(WriteCard(bench.readers(), c.type, c.number, 1, 9600, c.initial, c.making),
                  c.code)
            << c.number.toStdString();
    }
    QString no;
    // Reads check the password length too: a 6-character M1 key and a 3-character PSC give -108.
    EXPECT_EQ(ReadCard(bench.readers(), 1, 1, 9600, F6, no), -108);
    EXPECT_EQ(ReadCard(bench.readers(), 0, 1, 9600, u"FFF"_s, no), -108);
    EXPECT_TRUE(calls().isEmpty()) << calls().join(u' ').toStdString();
    EXPECT_EQ(bench.state(), before);

    // What does fit goes through: 200 bytes on a contact card, double-byte ANSI included.
    ASSERT_EQ(writeContact(QString(200, u'7')), 0);
    ASSERT_EQ(readContact(no), 0);
    EXPECT_EQ(no, QString(200, u'7'));
    // With double-byte ANSI the two Chinese characters take 4 bytes, 8 bytes in all. The earlier
    // 200 sevens remain after them, so only the first 6 characters of the read are compared.
    ASSERT_EQ(writeContact(u"会员0098"_s), 0);
    ASSERT_EQ(readContact(no), 0);
    EXPECT_EQ(no.left(6), u"会员0098"_s);
}

// --- ReadCardNo --------------------------------------------------------------------------

TEST_F(CardAccessTest, ReadCardNoTakesTheReaderSettingsFromTheFile)
{
    bench.placeM1Card(u"blank"_s);
    bench.placeContactCard(u"blank"_s);
    // Both cards hold different numbers, so each case below shows by its result which reader
    // ReadCardNo chose.
    ASSERT_EQ(WriteCard(bench.direct(), 1, u"M1-0042"_s, 0, 9600, F12, F12), 0);
    ASSERT_EQ(WriteCard(bench.direct(), 0, u"IC-0007"_s, 1, 9600, F6, F6), 0);

    struct Case
    {
        QByteArray ini;
        QString defaultType;
        QString number;
        QString firstCall;
    } cases[] = {
        // No settings: the page's type, COM1 (index 0), 9600, twelve F.
        {"", u"0"_s, u"IC-0007"_s, u"auto_init(0,9600)"_s},
        {"", u"1"_s, u"M1-0042"_s, u"rf_init(0,9600)"_s},
        {"", u""_s, u""_s, u""_s}, // empty type: nothing touched
        // The saved type decides whatever the page asks.
        {"[ICSET]\nIC_ICTYPE=1\n", u"0"_s, u"M1-0042"_s, u"rf_init(0,9600)"_s},
        {"[ICSET]\nIC_ICTYPE=0\nIC_COM=COM3\nIC_ICRATE=19200\n", u"1"_s, u"IC-0007"_s,
         u"auto_init(2,19200)"_s},
        {"[ICSET]\nIC_COM=USB\nIC_ICRATE=fast\n", u"0"_s, u"IC-0007"_s, u"auto_init(-1,9600)"_s},
        {"[ICSET]\nIC_ICTYPE=x\n", u"0"_s, u""_s, u""_s},
        {"[ICSET]\nIC_ICTYPE=\n", u"0"_s, u""_s, u""_s},
        {"[ICSET]\nIC_ICTYPE=1\nIC_ICPWD=A1A2A3A4A5A6\n", u"1"_s, u""_s, u"rf_init(0,9600)"_s},
    };
    // Without settings, ReadCardNo uses the page's type, COM1 as index 0, 9600 baud and the
    // default password. A saved IC_ICTYPE overrides the page's type. COM3 gives index 2, a port
    // name without a number gives -1, and a rate that is not a number falls back to 9600. An
    // unreadable or empty saved type, or an empty page type, touches no reader. A saved password
    // that fails gives an empty number after the reader was opened.
    for (const Case& c : cases) {
        QFile::remove(bench.settingsFile());
        if (!c.ini.isEmpty())
            writeSettings(c.ini);
        calls().clear();
        EXPECT_EQ(ReadCardNo(bench.readers(), bench.settingsFile(), c.defaultType), c.number)
            << c.ini.toStdString();
        // value(0) gives an empty string when nothing was called, which is what the cases that
        // touch no reader expect.
        EXPECT_EQ(calls().value(0), c.firstCall) << c.ini.toStdString();
    }
}

TEST_F(CardAccessTest, ReadCardNoWorksFromSeveralThreadsAtOnce)
{
    bench.placeM1Card(u"blank"_s);
    ASSERT_EQ(WriteCard(bench.direct(), 1, u"T-1"_s, 0, 9600, F12, F12), 0);
    writeSettings("[ICSET]\nIC_ICTYPE=1\n");
    // Four threads each read ten times, and every read must return the number: 40 in all.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (ReadCardNo(bench.direct(), bench.settingsFile(), u"1"_s) == u"T-1"_s)
                    ++good;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 40);
}

// Counts the readers open at once around the simulated libraries.
namespace overlap {
// inner is the table the wrappers forward to. open counts the readers open right now, and most is
// the highest count reached.
const CardReaders* inner = nullptr;
std::atomic<int> open{0};
std::atomic<int> most{0};
// Raises most to n with a compare-exchange loop, which reloads seen on each failure and stops once
// most is already at least n.
void opened()
{
    const int n = ++open;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
}
// Only a handle above 0 counts as opened, the same rule CardAccess applies to handles.
int32_t rfInit(int32_t port, int32_t baud)
{
    const int32_t h = inner->rf.rf_init(port, baud);
    if (h > 0)
        opened();
    return h;
}
int32_t rfExit(int32_t h)
{
    --open;
    return inner->rf.rf_exit(h);
}
int32_t autoInit(int32_t port, int32_t baud)
{
    const int32_t h = inner->ic.auto_init(port, baud);
    if (h > 0)
        opened();
    return h;
}
int32_t icExit(int32_t h)
{
    --open;
    return inner->ic.ic_exit(h);
}
} // namespace overlap

TEST_F(CardAccessTest, OperationsFromSeveralThreadsNeverOverlap)
{
    bench.placeM1Card(u"blank"_s);
    bench.placeContactCard(u"blank"_s);
    // A copy of the direct table with only the open and close functions replaced; every other call
    // still goes straight to the simulator.
    CardReaders counted = bench.direct();
    overlap::inner = &bench.direct();
    counted.rf.rf_init = overlap::rfInit;
    counted.rf.rf_exit = overlap::rfExit;
    counted.ic.auto_init = overlap::autoInit;
    counted.ic.ic_exit = overlap::icExit;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Even threads write and odd threads read. t / 2 picks contact (0) for threads 0 and 1 and
        // M1 (1) for threads 2 and 3, with the matching password length.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                QString no;
                if (t % 2 == 0)
                    failures += WriteCard(counted, t / 2, u"N%1"_s.arg(i), 1, 9600,
                                          t / 2 ? F12 : F6, t / 2 ? F12 : F6) != 0;
                else
                    failures += ReadCard(counted, t / 2, 1, 9600, t / 2 ? F12 : F6, no) != 0;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // A peak of one open reader means no two operations, of either card type, ran at once. open
    // back at 0 means every opened reader was closed.
    EXPECT_EQ(overlap::most.load(), 1);
    EXPECT_EQ(overlap::open.load(), 0);
}

// --- the simulator's state file --------------------------------------------------------

TEST_F(CardAccessTest, SimulatorWritesABlankCardOutInFullAtItsFirstChange)
{
    bench.placeM1Card(u"blank"_s);
    bench.placeContactCard(u"blank"_s);
    // Writing to a blank card makes the simulator store all 64 blocks. Block 0 starts with the
    // serial the simulated rf_card reports.
    ASSERT_EQ(WriteCard(bench.direct(), 1, u"9"_s, 0, 9600, F12, F12), 0);
    const QJsonObject state = bench.state();
    EXPECT_EQ(state[u"m1"_s][u"card"_s][u"blocks"_s].toArray().size(), 64);
    EXPECT_EQ(bench.m1Block(0).left(8), u"A1B2C3D4"_s);
    // The other reader's section is left as it was.
    EXPECT_EQ(state[u"contact"_s][u"card"_s].toString(), u"blank"_s);
    // Written by renaming a complete temporary file: nothing else stays in the folder.
    const QStringList files = QDir(bench.folder()).entryList(QDir::Files);
    EXPECT_TRUE(files.filter(u".tmp"_s).isEmpty()) << files.join(u' ').toStdString();
    // Only the state file is left; a leftover temporary file would mean a write was never renamed
    // into place.
    EXPECT_TRUE(files.contains(u"cardsim.json"_s));
}

TEST_F(CardAccessTest, SimulatedReadersWorkingAtOnceKeepEachOthersChanges)
{
    bench.placeM1Card(u"blank"_s);
    bench.placeContactCard(u"blank"_s);
    std::atomic<int> failures{0};
    // The two threads change different sections of the same state file. Each reads back its own
    // last number, C14 and M14, which shows neither thread's save overwrote the other's.
    std::thread contact([&] {
        for (int i = 0; i < 15; ++i)
            failures += WriteCard(bench.direct(), 0, u"C%1"_s.arg(i, 2, 10, QChar(u'0')), 1, 9600,
                                  F6, F6) != 0;
    });
    std::thread m1([&] {
        for (int i = 0; i < 15; ++i)
            failures += WriteCard(bench.direct(), 1, u"M%1"_s.arg(i, 2, 10, QChar(u'0')), 0, 9600,
                                  F12, F12) != 0;
    });
    contact.join();
    m1.join();
    EXPECT_EQ(failures.load(), 0);
    QString no;
    ASSERT_EQ(ReadCard(bench.direct(), 0, 1, 9600, F6, no), 0);
    EXPECT_EQ(no, u"C14"_s);
    ASSERT_EQ(ReadCard(bench.direct(), 1, 0, 9600, F12, no), 0);
    EXPECT_EQ(no, u"M14"_s);
}

TEST_F(CardAccessTest, SimulatorReaderPresenceAndPortComeFromTheFile)
{
    // The reader sits at port index 2, so port argument 3 (3 - 1) opens and 4 does not.
    QJsonObject contact;
    contact[u"reader"_s] = true;
    contact[u"port"_s] = 2;
    contact[u"card"_s] = u"blank"_s;
    QJsonObject state;
    state[u"contact"_s] = contact;
    bench.setState(state);
    QString no;
    EXPECT_EQ(ReadCard(bench.direct(), 0, 3, 9600, F6, no), 0);
    EXPECT_EQ(ReadCard(bench.direct(), 0, 4, 9600, F6, no), -100);

    // A file that does not parse: the readers do not answer until it is fixed.
    QFile f(bench.stateFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("{ not json");
    f.close();
    // While the file does not parse, both reader kinds give -100. placeM1Card writes a new file,
    // and the M1 reader answers again.
    EXPECT_EQ(ReadCard(bench.direct(), 0, 3, 9600, F6, no), -100);
    EXPECT_EQ(ReadCard(bench.direct(), 1, 3, 9600, F12, no), -100);
    bench.placeM1Card(u"blank"_s);
    EXPECT_EQ(ReadCard(bench.direct(), 1, 3, 9600, F12, no), 0);
}

TEST_F(CardAccessTest, SimulatedM1CardKeepsItsKeysLikeACard)
{
    bench.placeM1Card(u"blank"_s);
    // The write sets Key2 as both keys of sectors 1 and 2, so key B can be tried below directly
    // against the simulator.
    ASSERT_EQ(WriteCard(bench.direct(), 1, u"5"_s, 0, 9600, F12, Key2), 0);
    const RfFunctions& rf = bench.direct().rf;
    const int32_t h = rf.rf_init(0, 9600);
    ASSERT_GT(h, 0);
    uint32_t serial = 0;
    ASSERT_EQ(rf.rf_card(h, 1, &serial), 0);
    // The serial matches the first eight digits of block 0 seen in the previous test.
    EXPECT_EQ(serial, 0xA1B2C3D4u);
    // Key B (mode 4) opens the sector too; the trailer hides key A.
    ASSERT_EQ(rf.rf_load_key_hex(h, 4, 1, "A1A2A3A4A5A6"), 0);
    ASSERT_EQ(rf.rf_authentication(h, 4, 1), 0);
    char buffer[256] = {};
    ASSERT_EQ(rf.rf_read_hex(h, 7, buffer), 0);
    EXPECT_STREQ(buffer, "000000000000FF078069A1A2A3A4A5A6");
    // Another sector's block needs its own authentication; block 0 cannot be written.
    EXPECT_NE(rf.rf_read_hex(h, 8, buffer), 0);
    ASSERT_EQ(rf.rf_load_key_hex(h, 0, 0, "FFFFFFFFFFFF"), 0);
    ASSERT_EQ(rf.rf_authentication(h, 0, 0), 0);
    // Sector 0 still opens with twelve F, since only sectors 1 and 2 were given new keys, yet
    // block 0 refuses the write.
    EXPECT_NE(rf.rf_write_hex(h, 0, "00000000000000000000000000000000"), 0);
    // A failed authentication drops the card until it is selected again.
    ASSERT_EQ(rf.rf_load_key_hex(h, 0, 3, "000000000000"), 0);
    EXPECT_NE(rf.rf_authentication(h, 0, 3), 0);
    EXPECT_NE(rf.rf_authentication(h, 0, 0), 0);
    ASSERT_EQ(rf.rf_card(h, 1, &serial), 0);
    // After the card is selected again with rf_card, the same authentication succeeds.
    EXPECT_EQ(rf.rf_authentication(h, 0, 0), 0);
    rf.rf_exit(h);
    // A card taken away between calls is gone for an open reader too.
    const int32_t h2 = rf.rf_init(0, 9600);
    ASSERT_EQ(rf.rf_card(h2, 1, &serial), 0);
    // The card is removed while h2 is open and the card selected, and the next authentication
    // fails.
    bench.placeM1Card(u"none"_s);
    ASSERT_EQ(rf.rf_load_key_hex(h2, 0, 1, "A1A2A3A4A5A6"), 0);
    EXPECT_NE(rf.rf_authentication(h2, 0, 1), 0);
    rf.rf_exit(h2);
}

// --- loader ------------------------------------------------------------------------------

TEST(CardLibraryLoaderTest, NamesTheMissingFileOrFunction)
{
    CardSimBench bench;
    ASSERT_TRUE(bench.ok());
    QTemporaryDir dir;
    CardLibraryLoader loader;
    QString missing;
    // In an empty folder the contact library is reported missing first, and the ic table stays
    // incomplete.
    EXPECT_FALSE(loader.load(dir.path(), &missing));
    EXPECT_EQ(missing, contactLibraryFileName());
    EXPECT_FALSE(loader.readers().ic.complete());
    // The message puts the missing file name into a fixed sentence.
    EXPECT_EQ(cardLibraryMissingText(missing), u"无法启动程序，因为缺少 libmwic_32.so。"_s);

    ASSERT_TRUE(QFile::copy(bench.folder() + u'/' + contactLibraryFileName(),
                            dir.filePath(contactLibraryFileName())));
    // With the contact library present, the contactless one is reported next.
    EXPECT_FALSE(loader.load(dir.path(), &missing));
    EXPECT_EQ(missing, contactlessLibraryFileName());

    // A file that is no library of the right kind: the contact library under the other name.
    ASSERT_TRUE(QFile::copy(bench.folder() + u'/' + contactLibraryFileName(),
                            dir.filePath(contactlessLibraryFileName())));
    EXPECT_FALSE(loader.load(dir.path(), &missing));
    // A library lacking a function is reported as its file name, a colon and the missing function.
    // The ic table is still not filled, even though the contact library itself loaded.
    EXPECT_EQ(missing, contactlessLibraryFileName() + u": rf_init"_s);
    EXPECT_FALSE(loader.readers().ic.complete());

    // A file that is not a library at all.
    QFile::remove(dir.filePath(contactlessLibraryFileName()));
    QFile junk(dir.filePath(contactlessLibraryFileName()));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a library");
    junk.close();
    EXPECT_FALSE(loader.load(dir.path(), &missing));
    // A file that does not load as a library is reported by its name alone, with no function.
    EXPECT_EQ(missing, contactlessLibraryFileName());

    ASSERT_TRUE(QFile::remove(dir.filePath(contactlessLibraryFileName())));
    ASSERT_TRUE(QFile::copy(bench.folder() + u'/' + contactlessLibraryFileName(),
                            dir.filePath(contactlessLibraryFileName())));
    // The same loader succeeds once both files are right, so its earlier failures do not block a
    // later load.
    EXPECT_TRUE(loader.load(dir.path(), &missing));
    EXPECT_TRUE(loader.readers().ic.complete());
    EXPECT_TRUE(loader.readers().rf.complete());
}

} // namespace

namespace {

// Last in this file: it publishes the process-wide tables, which the tests above expect
// empty.
TEST(CardLibraryStartTest, LoadsBothLibrariesFromTheExecutablesFolder)
{
    int argc = 1;
    char name[] = "test_card_access";
    char* argv[] = {name, nullptr};
    // app must stay alive through the calls below, since loadCardLibraries takes the folder from
    // it.
    QCoreApplication app(argc, argv); // the executable's folder comes from it
    QString missing = u"untouched"_s;
    // On success the output parameter is not written, so it keeps its earlier text.
    ASSERT_TRUE(loadCardLibraries(&missing));
    EXPECT_EQ(missing, u"untouched"_s);
    EXPECT_TRUE(cardReaders().ic.complete());
    EXPECT_TRUE(cardReaders().rf.complete());
    EXPECT_TRUE(loadCardLibraries(nullptr)); // a second call changes nothing
    // An empty page type reads nothing, loaded libraries or not.
    EXPECT_EQ(ReadCardNo(QString()), QString());
}

} // namespace
