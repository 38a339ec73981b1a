// What every implementation of the card reader tables must do alike, run against each of
// them: the simulated reader libraries, and PC/SC through a pcscd of the test's own with
// virtual cards (see PcscTestBed). Each implementation is driven through a rig that places
// cards in its two readers and reads back what the cards hold.

#include "CardSimBench.h"

#include "cards/CardAccess.h"
#include "cards/CardLibraries.h"
#ifndef _WIN32
#include "PcscTestBed.h"
#include "cards/PcscReaders.h"
#endif

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <string>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

const QString F12 = u"FFFFFFFFFFFF"_s;
const QString F6 = u"FFFFFF"_s;
const QString Key2 = u"A1A2A3A4A5A6"_s;
const QString Psc2 = u"123456"_s;

// One implementation of the tables, with a contactless and a contact reader whose cards the
// test places and reads back.
class CardRig
{
public:
    virtual ~CardRig() = default;
    // False, with the reason, when the implementation cannot run here.
    virtual bool ready(QString* why) = 0;
    virtual const CardReaders& readers() const = 0;
    // A factory-new card (keys and PSC all F) on the reader, or none.
    virtual void placeM1() = 0;
    virtual void placeContact() = 0;
    virtual void takeM1() = 0;
    virtual void takeContact() = 0;
    // From now on neither reader answers.
    virtual void unplugReaders() = 0;
    // What both cards hold, to see that an operation changed nothing.
    virtual QJsonObject cards() const = 0;
    // An M1 block as 32 upper-case hexadecimal digits.
    virtual QString m1Block(int block) const = 0;
    virtual QByteArray contactMemory() const = 0;
    // The contact card's PSC as 6 upper-case hexadecimal digits, and its attempts left.
    virtual QString contactPsc() const = 0;
    virtual int contactAttemptsLeft() const = 0;
};

class SimRig final : public CardRig
{
public:
    bool ready(QString* why) override
    {
        *why = u"simulated reader libraries not found"_s;
        return m_bench.ok();
    }
    const CardReaders& readers() const override { return m_bench.direct(); }
    void placeM1() override { m_bench.placeM1Card(u"blank"_s); }
    void placeContact() override { m_bench.placeContactCard(u"blank"_s); }
    void takeM1() override { m_bench.placeM1Card(u"none"_s); }
    void takeContact() override { m_bench.placeContactCard(u"none"_s); }
    void unplugReaders() override
    {
        m_bench.placeM1Card(u"none"_s, false);
        m_bench.placeContactCard(u"none"_s, false);
    }
    QJsonObject cards() const override { return m_bench.state(); }
    QString m1Block(int block) const override { return m_bench.m1Block(block).toUpper(); }
    QByteArray contactMemory() const override { return m_bench.contactMemory(); }
    QString contactPsc() const override { return m_bench.contactPsc().toUpper(); }
    int contactAttemptsLeft() const override { return m_bench.contactErrorCounter(); }

private:
    test::CardSimBench m_bench;
};

#ifndef _WIN32
class PcscRig final : public CardRig
{
public:
    ~PcscRig() override
    {
        bed().remove(0);
        bed().remove(1);
        setPcscOptions({});
    }
    bool ready(QString* why) override
    {
        setPcscOptions({});
        if (!m_dir.isValid() || !bed().start()) {
            *why = bed().error();
            return false;
        }
        return true;
    }
    const CardReaders& readers() const override { return pcscCardReaders(); }
    void placeM1() override
    {
        ASSERT_TRUE(bed().insert(0, Bed::Card::M1, m1File())) << bed().error().toStdString();
    }
    void placeContact() override
    {
        ASSERT_TRUE(bed().insert(1, Bed::Card::Sle4442, sleFile())) << bed().error().toStdString();
    }
    void takeM1() override { ASSERT_TRUE(bed().remove(0)); }
    void takeContact() override { ASSERT_TRUE(bed().remove(1)); }
    // Readers of names the service does not have.
    void unplugReaders() override { setPcscOptions({u"no such M1 reader"_s, u"no such reader"_s}); }
    QJsonObject cards() const override
    {
        return {{u"m1"_s, Bed::readState(m1File())}, {u"contact"_s, Bed::readState(sleFile())}};
    }
    QString m1Block(int block) const override
    {
        return Bed::readState(m1File())[u"blocks"_s].toArray().at(block).toString().toUpper();
    }
    QByteArray contactMemory() const override
    {
        return QByteArray::fromHex(Bed::readState(sleFile())[u"memory"_s].toString().toLatin1());
    }
    QString contactPsc() const override
    {
        return Bed::readState(sleFile())[u"psc"_s].toString().toUpper();
    }
    int contactAttemptsLeft() const override
    {
        return Bed::readState(sleFile())[u"errors"_s].toInt(-1);
    }

private:
    using Bed = test::PcscTestBed;
    static Bed& bed() { return Bed::instance(); }
    QString m1File() const { return m_dir.filePath(u"m1.json"_s); }
    QString sleFile() const { return m_dir.filePath(u"sle.json"_s); }

    QTemporaryDir m_dir;
};
#endif

struct Implementation
{
    std::string name;
    std::function<std::unique_ptr<CardRig>()> make;
};

class CardReaderConformance : public ::testing::TestWithParam<Implementation>
{
protected:
    void SetUp() override
    {
        m_rig = GetParam().make();
        QString why;
        ASSERT_TRUE(m_rig->ready(&why)) << why.toStdString();
    }
    void TearDown() override { m_rig.reset(); }

    CardRig& rig() { return *m_rig; }
    const CardReaders& readers() { return m_rig->readers(); }

    // The operations as the card-making window calls them: the contact reader on COM2.
    int write(int type, const QString& number, const QString& initial, const QString& making)
    {
        return WriteCard(readers(), type, number, 2, 9600, initial, making);
    }
    int read(int type, const QString& password, QString& number)
    {
        return ReadCard(readers(), type, 2, 9600, password, number);
    }

    std::unique_ptr<CardRig> m_rig;
};

TEST_P(CardReaderConformance, M1CardIsMadeAndReadBack)
{
    rig().placeM1();
    rig().placeContact(); // the contact card in the other reader is not taken for the M1 card
    ASSERT_EQ(write(CardTypeM1, u"12345"_s, F12, Key2), CardOk);
    // Both trailers carry the card-making key; the number's digit pairs sit in block 4;
    // the other sectors keep the factory key.
    const QString trailer = (Key2 + u"FF078069"_s + Key2).toUpper();
    EXPECT_EQ(rig().m1Block(11), trailer);
    EXPECT_EQ(rig().m1Block(7), trailer);
    EXPECT_EQ(rig().m1Block(4), u"3132333435"_s + QString(22, u'0'));
    EXPECT_EQ(rig().m1Block(15), u"FFFFFFFFFFFFFF078069FFFFFFFFFFFF"_s);

    QString no;
    EXPECT_EQ(read(CardTypeM1, Key2, no), CardOk);
    EXPECT_EQ(no, u"12345"_s);
    // The wrong key: -103, and the number is left alone.
    no = u"kept"_s;
    EXPECT_EQ(read(CardTypeM1, F12, no), CardKeyFailed);
    EXPECT_EQ(no, u"kept"_s);
    // Made a second time with the factory key: refused at the first authentication,
    // nothing changed; with the right initial key it is made again.
    const QJsonObject before = rig().cards();
    EXPECT_EQ(write(CardTypeM1, u"999"_s, F12, u"B1B2B3B4B5B6"_s), CardKeyFailed);
    EXPECT_EQ(rig().cards(), before);
    EXPECT_EQ(write(CardTypeM1, u"999"_s, Key2, Key2), CardOk);
    EXPECT_EQ(read(CardTypeM1, Key2, no), CardOk);
    EXPECT_EQ(no, u"999"_s);
}

TEST_P(CardReaderConformance, M1NumbersUpToSixteenCharactersReadBackWhole)
{
    struct Case
    {
        QString number;
        QString block4;
    };
    const Case cases[] = {
        {u"ABCDEFGHIJKLMNOP"_s, u"4142434445464748494A4B4C4D4E4F50"_s},
        {u"1"_s, u"31"_s + QString(30, u'0')},
        {u"Caf\u00e9"_s, u"436166E9"_s + QString(24, u'0')}, // codes up to 255 fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number.toStdString());
        rig().placeM1();
        ASSERT_EQ(write(CardTypeM1, c.number, F12, F12), CardOk);
        EXPECT_EQ(rig().m1Block(4), c.block4);
        QString no;
        ASSERT_EQ(read(CardTypeM1, F12, no), CardOk);
        EXPECT_EQ(no, c.number);
        rig().takeM1();
    }
}

TEST_P(CardReaderConformance, ContactCardIsMadeAndReadBack)
{
    rig().placeM1(); // the M1 card in the other reader is not taken for the contact card
    rig().placeContact();
    ASSERT_EQ(write(CardTypeContact, u"VIP0098"_s, F6, Psc2), CardOk);
    EXPECT_EQ(rig().contactMemory().left(8), QByteArray("VIP0098\0", 8));
    EXPECT_EQ(rig().contactPsc(), Psc2);
    QString no;
    EXPECT_EQ(read(CardTypeContact, Psc2, no), CardOk);
    EXPECT_EQ(no, u"VIP0098"_s);
    // A shorter number leaves the end of the longer one, as the card holds it.
    ASSERT_EQ(write(CardTypeContact, u"ABC"_s, Psc2, Psc2), CardOk);
    EXPECT_EQ(read(CardTypeContact, Psc2, no), CardOk);
    EXPECT_EQ(no, u"ABC0098"_s);
}

TEST_P(CardReaderConformance, WrongPscCountsDownAndThreeLockTheCard)
{
    rig().placeContact();
    ASSERT_EQ(write(CardTypeContact, u"VIP1"_s, F6, Psc2), CardOk);
    ASSERT_EQ(rig().contactAttemptsLeft(), 3);
    const QByteArray memory = rig().contactMemory();
    QString no = u"kept"_s;
    // One wrong PSC is forgiven by the right one.
    EXPECT_EQ(read(CardTypeContact, u"000000"_s, no), CardContactFailed);
    EXPECT_EQ(rig().contactAttemptsLeft(), 2);
    EXPECT_EQ(read(CardTypeContact, Psc2, no), CardOk);
    EXPECT_EQ(rig().contactAttemptsLeft(), 3);
    // Three wrong ones (a write's initial PSC among them) lock it for good.
    no = u"kept"_s;
    EXPECT_EQ(read(CardTypeContact, u"000000"_s, no), CardContactFailed);
    EXPECT_EQ(rig().contactAttemptsLeft(), 2);
    EXPECT_EQ(write(CardTypeContact, u"X"_s, u"000000"_s, u"000000"_s), CardContactFailed);
    EXPECT_EQ(rig().contactAttemptsLeft(), 1);
    EXPECT_EQ(read(CardTypeContact, u"654321"_s, no), CardContactFailed);
    EXPECT_EQ(rig().contactAttemptsLeft(), 0);
    EXPECT_EQ(read(CardTypeContact, Psc2, no), CardContactFailed);
    EXPECT_EQ(write(CardTypeContact, u"X"_s, Psc2, Psc2), CardContactFailed);
    EXPECT_EQ(no, u"kept"_s);
    EXPECT_EQ(rig().contactMemory(), memory);
    EXPECT_EQ(rig().contactPsc(), Psc2);
}

TEST_P(CardReaderConformance, NoCardGivesTheFirstCardStepsCode)
{
    QString no = u"kept"_s;
    EXPECT_EQ(read(CardTypeM1, F12, no), CardNoCard);
    EXPECT_EQ(write(CardTypeM1, u"1"_s, F12, F12), CardNoCard);
    // The contact card's first card step is the PSC.
    EXPECT_EQ(read(CardTypeContact, F6, no), CardContactFailed);
    EXPECT_EQ(write(CardTypeContact, u"1"_s, F6, F6), CardContactFailed);
    // A contact card alone is no M1 card, and the other way round.
    rig().placeContact();
    EXPECT_EQ(read(CardTypeM1, F12, no), CardNoCard);
    EXPECT_EQ(write(CardTypeM1, u"1"_s, F12, F12), CardNoCard);
    rig().takeContact();
    rig().placeM1();
    EXPECT_EQ(read(CardTypeContact, F6, no), CardContactFailed);
    EXPECT_EQ(write(CardTypeContact, u"1"_s, F6, F6), CardContactFailed);
    EXPECT_EQ(no, u"kept"_s);
}

TEST_P(CardReaderConformance, NoReaderGivesReaderNotOpened)
{
    rig().placeM1();
    rig().placeContact();
    rig().unplugReaders();
    QString no = u"kept"_s;
    EXPECT_EQ(read(CardTypeM1, F12, no), CardReaderNotOpened);
    EXPECT_EQ(write(CardTypeM1, u"1"_s, F12, F12), CardReaderNotOpened);
    EXPECT_EQ(read(CardTypeContact, F6, no), CardReaderNotOpened);
    EXPECT_EQ(write(CardTypeContact, u"1"_s, F6, F6), CardReaderNotOpened);
    EXPECT_EQ(no, u"kept"_s);
    EXPECT_LE(readers().rf.rf_init(0, 9600), 0);
    EXPECT_LE(readers().ic.auto_init(1, 9600), 0);
}

TEST_P(CardReaderConformance, RefusalsTouchNoCard)
{
    rig().placeM1();
    rig().placeContact();
    const QJsonObject before = rig().cards();
    struct Case
    {
        int type;
        QString number, initial, making;
        int code;
    };
    const Case cases[] = {
        {CardTypeM1, u"12345678901234567"_s, F12, F12, CardNumberDoesNotFit},
        {CardTypeM1, u"会员"_s, F12, F12, CardNumberDoesNotFit},
        {CardTypeM1, u"1"_s, u"FFFFFFFFFFF"_s, F12, CardPasswordLength},
        {CardTypeM1, u"1"_s, F12, u"FFFFFFFFFFFFF"_s, CardPasswordLength},
        {CardTypeContact, QString(201, u'1'), F6, F6, CardNumberDoesNotFit},
        {CardTypeContact, u"1"_s, u"FFFFF"_s, F6, CardPasswordLength},
        {2, u"1"_s, F12, F12, CardBadTypeOrError},
    };
    for (const Case& c : cases)
        EXPECT_EQ(write(c.type, c.number, c.initial, c.making), c.code) << c.number.toStdString();
    QString no = u"kept"_s;
    EXPECT_EQ(read(CardTypeM1, u"FFFF"_s, no), CardPasswordLength);
    EXPECT_EQ(read(CardTypeContact, u"FFF"_s, no), CardPasswordLength);
    EXPECT_EQ(read(2, F12, no), CardBadTypeOrError);
    EXPECT_EQ(no, u"kept"_s);
    EXPECT_EQ(rig().cards(), before);
}

TEST_P(CardReaderConformance, PageReadTakesTheSettingsFile)
{
    rig().placeM1();
    rig().placeContact();
    ASSERT_EQ(write(CardTypeM1, u"M1-7"_s, F12, Key2), CardOk);
    ASSERT_EQ(write(CardTypeContact, u"VIP0098"_s, F6, F6), CardOk);
    QTemporaryDir dir;
    const QString ini = dir.filePath(u"set.ini"_s);
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[ICSET]\nIC_ICPWD=A1A2A3A4A5A6\n");
    f.close();
    EXPECT_EQ(ReadCardNo(readers(), ini, u"1"_s), u"M1-7"_s);
    EXPECT_EQ(ReadCardNo(readers(), ini, u"0"_s), QString()); // PSC A1A2A3 is wrong
    EXPECT_EQ(ReadCardNo(readers(), ini, u""_s), QString());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[ICSET]\nIC_ICTYPE=0\nIC_ICPWD=FFFFFF\n");
    f.close();
    EXPECT_EQ(ReadCardNo(readers(), ini, u"1"_s), u"VIP0098"_s);
}

// The library calls the operations rely on beyond reading and writing: the beep, the halt
// and the field reset answer 0 on an open reader, a halted card is selected again by the
// next card request, and a reader is closed once.
TEST_P(CardReaderConformance, BeepHaltResetAndCloseOnTheTables)
{
    rig().placeM1();
    rig().placeContact();
    const RfFunctions& rf = readers().rf;
    const int32_t h = rf.rf_init(0, 9600);
    ASSERT_GT(h, 0);
    uint32_t serial = 0;
    ASSERT_EQ(rf.rf_card(h, 1, &serial), 0);
    EXPECT_NE(serial, 0u);
    EXPECT_EQ(rf.rf_beep(h, 10), 0);
    EXPECT_EQ(rf.rf_halt(h), 0);
    EXPECT_EQ(rf.rf_reset(h, 10), 0);
    uint32_t again = 0;
    ASSERT_EQ(rf.rf_card(h, 1, &again), 0);
    EXPECT_EQ(again, serial);
    ASSERT_EQ(rf.rf_load_key_hex(h, 0, 1, "FFFFFFFFFFFF"), 0);
    ASSERT_EQ(rf.rf_authentication(h, 0, 1), 0);
    char hex[256] = {};
    EXPECT_EQ(rf.rf_read_hex(h, 4, hex), 0);
    EXPECT_EQ(QString::fromLatin1(hex), QString(32, u'0'));
    EXPECT_EQ(rf.rf_exit(h), 0);
    EXPECT_NE(rf.rf_exit(h), 0);
    EXPECT_NE(rf.rf_beep(h, 10), 0);

    const IcFunctions& ic = readers().ic;
    const int32_t c = ic.auto_init(1, 9600);
    ASSERT_GT(c, 0);
    int32_t status = 0;
    EXPECT_EQ(ic.get_status(c, &status), 0);
    EXPECT_EQ(ic.dv_beep(c, 10), 0);
    EXPECT_EQ(ic.ic_exit(c), 0);
    EXPECT_NE(ic.ic_exit(c), 0);
    EXPECT_NE(ic.dv_beep(c, 10), 0);
}

const Implementation kImplementations[] = {
    {"SimulatedLibraries", [] { return std::unique_ptr<CardRig>(std::make_unique<SimRig>()); }},
#ifndef _WIN32
    {"Pcsc", [] { return std::unique_ptr<CardRig>(std::make_unique<PcscRig>()); }},
#endif
};

INSTANTIATE_TEST_SUITE_P(Readers, CardReaderConformance, ::testing::ValuesIn(kImplementations),
                         [](const ::testing::TestParamInfo<Implementation>& param) {
                             return param.param.name;
                         });

} // namespace
