// The card operations over the PC/SC backend, against a real pcscd with the virtual reader
// driver of vsmartcard-vpcd and the virtual cards of tests/support/vicc_card.py: an M1 card
// on slot 0 and an SLE4442 card on slot 1, their state in files of the test. What every
// implementation of the reader tables must do alike (making and reading cards, wrong PSCs,
// no card, no reader, refusals, the page read) is in CardReaderConformanceTest; here is what
// belongs to the PC/SC adapter: the settings, the reader choice by name, the adapter's own
// calls, and the card or the service going away.
#include "PcscTestBed.h"

#include "cards/CardAccess.h"
#include "cards/CardLibraries.h"
#include "cards/PcscReaders.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;
using namespace shopshell;
using shopshell::test::PcscTestBed;

namespace {

const QString F12 = u"FFFFFFFFFFFF"_s;
const QString F6 = u"FFFFFF"_s;

// [DEVICES] CARDS and the reader names, as set.ini gives them.
TEST(PcscSettingsTest, BackendAndReaderChoiceComeFromTheSettings)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(u"set.ini"_s);
    struct Case
    {
        QByteArray text;
        CardBackend backend;
    };
    const Case cases[] = {
        {"", CardBackend::Pcsc}, // the Linux default
        {"[DEVICES]\nCARDS=vendor\n", CardBackend::Vendor},
        {"[devices]\ncards= Vendor \n", CardBackend::Vendor},
        {"[DEVICES]\nCARDS=pcsc\n", CardBackend::Pcsc},
        {"[DEVICES]\nCARDS=serial\n", CardBackend::Pcsc},
    };
    for (const Case& c : cases) {
        QFile f(ini);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.text);
        f.close();
        EXPECT_EQ(cardBackendFromSettings(ini), c.backend) << c.text.toStdString();
    }
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[DEVICES]\nCARDS=pcsc\nPCSC_M1=ACR122\nPCSC_CONTACT= ACR39U \n");
    f.close();
    const PcscOptions options = pcscOptionsFromSettings(ini);
    EXPECT_EQ(options.m1Reader, u"ACR122"_s);
    EXPECT_EQ(options.contactReader, u"ACR39U"_s);
    // The PC/SC backend needs no library at start and becomes the program's tables.
    QString missing;
    EXPECT_TRUE(loadCardReaders(ini, &missing));
    EXPECT_TRUE(missing.isEmpty());
    EXPECT_EQ(cardReaders().rf.rf_init, pcscCardReaders().rf.rf_init);
    EXPECT_EQ(pcscOptions().contactReader, u"ACR39U"_s);
    setPcscOptions({});
}

class PcscCardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(bed().start()) << bed().error().toStdString();
        setPcscOptions({});
    }
    void TearDown() override
    {
        bed().remove(0);
        bed().remove(1);
        setPcscOptions({});
    }

    static PcscTestBed& bed() { return PcscTestBed::instance(); }
    QString m1File() const { return m_dir.filePath(u"m1.json"_s); }
    QString sleFile() const { return m_dir.filePath(u"sle.json"_s); }
    void insertM1()
    {
        ASSERT_TRUE(bed().insert(0, PcscTestBed::Card::M1, m1File()))
            << bed().error().toStdString();
    }
    void insertSle()
    {
        ASSERT_TRUE(bed().insert(1, PcscTestBed::Card::Sle4442, sleFile()))
            << bed().error().toStdString();
    }
    QByteArray memory() const
    {
        return QByteArray::fromHex(
            PcscTestBed::readState(sleFile())[u"memory"_s].toString().toLatin1());
    }

    static const CardReaders& pcsc() { return pcscCardReaders(); }

    QTemporaryDir m_dir;
};

TEST_F(PcscCardTest, ReadersAreChosenByTheirName)
{
    insertM1();
    insertSle();
    setPcscOptions({u"pcd 00 00"_s, u"PCD 00 01"_s});
    EXPECT_EQ(WriteCard(pcsc(), CardTypeM1, u"7"_s, 0, 9600, F12, F12), CardOk);
    EXPECT_EQ(WriteCard(pcsc(), CardTypeContact, u"8"_s, 1, 9600, F6, F6), CardOk);
    // Named the other way round, each reader holds the wrong card.
    setPcscOptions({u"PCD 00 01"_s, u"PCD 00 00"_s});
    QString no;
    EXPECT_EQ(ReadCard(pcsc(), CardTypeM1, 0, 9600, F12, no), CardNoCard);
    EXPECT_EQ(ReadCard(pcsc(), CardTypeContact, 1, 9600, F6, no), CardContactFailed);
    // A name no reader has: the reader does not open.
    setPcscOptions({u"ACR122"_s, u"ACR39"_s});
    EXPECT_EQ(ReadCard(pcsc(), CardTypeM1, 0, 9600, F12, no), CardReaderNotOpened);
    EXPECT_EQ(ReadCard(pcsc(), CardTypeContact, 1, 9600, F6, no), CardReaderNotOpened);
}

// The adapter's own calls: what the card permits and what happens when the card or the
// service goes away in the middle of an operation.
TEST_F(PcscCardTest, M1CardKeepsBlockZeroAndSectorsApart)
{
    insertM1();
    const RfFunctions& rf = pcsc().rf;
    const int32_t h = rf.rf_init(0, 9600);
    ASSERT_GT(h, 0);
    uint32_t serial = 0;
    EXPECT_EQ(rf.rf_card(h, 1, &serial), 0);
    EXPECT_EQ(serial, 0xd4c3b2a1u);
    EXPECT_EQ(rf.rf_load_key_hex(h, 0, 0, "ffffffffffff"), 0);
    EXPECT_EQ(rf.rf_authentication(h, 0, 0), 0);
    char hex[256] = {};
    EXPECT_EQ(rf.rf_read_hex(h, 0, hex), 0);
    EXPECT_EQ(QString::fromLatin1(hex).left(8), u"a1b2c3d4"_s);
    EXPECT_NE(rf.rf_write_hex(h, 0, "00000000000000000000000000000000"), 0); // read-only
    EXPECT_NE(rf.rf_read_hex(h, 4, hex), 0);     // sector 1 is not authenticated
    EXPECT_EQ(rf.rf_authentication(h, 4, 1), 0); // key B
    EXPECT_EQ(rf.rf_read_hex(h, 4, hex), 0);
    EXPECT_NE(rf.rf_write_hex(h, 5, "0011"), 0); // too short
    EXPECT_EQ(rf.rf_exit(h), 0);
    EXPECT_NE(rf.rf_exit(h), 0); // closed once
}

TEST_F(PcscCardTest, ContactWriteWithoutThePscIsSeenAsFailed)
{
    insertSle();
    const IcFunctions& ic = pcsc().ic;
    const int32_t h = ic.auto_init(0, 9600);
    ASSERT_GT(h, 0);
    int32_t status = 0;
    EXPECT_EQ(ic.get_status(h, &status), 0);
    EXPECT_EQ(status, 1);
    // The reader answers 90 00, the card wrote nothing: the read-back tells.
    const unsigned char data[] = {'A', 'B'};
    EXPECT_NE(ic.swr_eeprom(h, 0, 2, data), 0);
    unsigned char psc[8] = {};
    EXPECT_EQ(ic.asc_hex("FFFFFF", psc, 3), 0);
    EXPECT_NE(ic.swr_dvsc(h, 3, psc), 0);
    EXPECT_EQ(ic.cmp_dvsc(h, 3, psc), 0);
    EXPECT_EQ(ic.swr_eeprom(h, 0, 2, data), 0);
    unsigned char back[256] = {};
    EXPECT_EQ(ic.srd_eeprom(h, 0, 200, back), 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(back), 3), QByteArray("AB\0", 3));
    EXPECT_NE(ic.asc_hex("FFFFFG", psc, 3), 0);
    EXPECT_EQ(ic.ic_exit(h), 0);
    EXPECT_EQ(memory().left(2), QByteArray("AB"));
}

TEST_F(PcscCardTest, CardTakenAwayMidOperationGivesFailures)
{
    insertM1();
    const RfFunctions& rf = pcsc().rf;
    const int32_t h = rf.rf_init(0, 9600);
    ASSERT_GT(h, 0);
    uint32_t serial = 0;
    ASSERT_EQ(rf.rf_card(h, 1, &serial), 0);
    ASSERT_TRUE(bed().remove(0));
    EXPECT_NE(rf.rf_load_key_hex(h, 0, 1, "ffffffffffff"), 0);
    char hex[256] = {};
    EXPECT_NE(rf.rf_read_hex(h, 4, hex), 0);
    EXPECT_EQ(rf.rf_exit(h), 0);
}

// Last: stops the service.
TEST_F(PcscCardTest, NoServiceGivesReaderNotOpened)
{
    insertM1();
    insertSle();
    const RfFunctions& rf = pcsc().rf;
    const IcFunctions& ic = pcsc().ic;
    const int32_t h = rf.rf_init(0, 9600);
    ASSERT_GT(h, 0);
    const int32_t c = ic.auto_init(0, 9600);
    ASSERT_GT(c, 0);
    bed().stop();
    // The readers vanish under open sessions: every step fails, closing still works.
    uint32_t serial = 0;
    EXPECT_NE(rf.rf_card(h, 1, &serial), 0);
    int32_t status = 0;
    EXPECT_NE(ic.get_status(c, &status), 0);
    EXPECT_EQ(rf.rf_exit(h), 0);
    EXPECT_EQ(ic.ic_exit(c), 0);
    QString no;
    EXPECT_EQ(ReadCard(pcsc(), CardTypeM1, 0, 9600, F12, no), CardReaderNotOpened);
    EXPECT_EQ(ReadCard(pcsc(), CardTypeContact, 1, 9600, F6, no), CardReaderNotOpened);
    EXPECT_EQ(WriteCard(pcsc(), CardTypeM1, u"1"_s, 0, 9600, F12, F12), CardReaderNotOpened);
    // And back: the service starts again and the cards work.
    ASSERT_TRUE(bed().start()) << bed().error().toStdString();
    insertM1();
    EXPECT_EQ(WriteCard(pcsc(), CardTypeM1, u"1"_s, 0, 9600, F12, F12), CardOk);
}

} // namespace
