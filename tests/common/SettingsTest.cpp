/*
 * Checks the settings readers against INI files in a temporary folder: which file holds the
 * settings, how card-reader settings merge the user's file, the shop's file and defaults, how host
 * addresses fall back to built-in ones, and how the scramble key is read or rejected. Tests write
 * their input through the fixture's ini helper before reading, so a read before any call to it
 * sees a file that does not exist.
 */
#include "common/Settings.h"
#include "common/Profile.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

class SettingsTest : public ::testing::Test
{
protected:
    // Replaces set.ini with the given bytes and returns its path. A failed open is reported
    // without stopping the test, and the path is returned anyway.
    QString ini(const QByteArray& bytes)
    {
        QFile f(m_file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return m_file;
    }
    QTemporaryDir m_dir;
    // Initialised after m_dir by declaration order, so the folder exists when its path is taken.
    // Each test gets a fresh folder because gtest builds a new fixture for each test.
    QString m_file = m_dir.filePath(u"set.ini"_s);
};

// A portable build keeps one folder: the admin and the user's settings are one file.
TEST_F(SettingsTest, PortableBuildKeepsOneSettingsFile)
{
    EXPECT_TRUE(settingsFile().endsWith(u"/set.ini"_s));
    EXPECT_EQ(userSettingsFile(), settingsFile());
}

// The user's card settings come before the shop's, key by key; the shop's fill the gaps and
// the defaults what neither has. "保存" writes the user's file only.
TEST_F(SettingsTest, UserCardSettingsBeforeTheShops)
{
    const QString shop = m_dir.filePath(u"admin.ini"_s);
    // The shop's file holds three of the four keys but not IC_ICPWD, so that key can fall through
    // to the default.
    profile::writeMany(
        shop, u"ICSET"_s,
        {{u"IC_COM"_s, u"COM3"_s}, {u"IC_ICRATE"_s, u"19200"_s}, {u"IC_ICTYPE"_s, u"1"_s}});
    // The shop file's bytes before any write, so the end of the test can show that saving the
    // user's settings leaves the shop's file untouched.
    const QByteArray shopBefore = [&] {
        QFile f(shop);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const ICSettings defaults{u"0"_s, u"9600"_s, u"COM0"_s, u"FFFFFFFFFFFF"_s};
    // An empty IC_ICPWD still counts as set: the user's empty password wins over both the shop's
    // file and the default.
    ini("[ICSET]\nIC_COM=USB\nIC_ICPWD=\n");
    const ICSettings s = ReadICSettings(m_file, shop, defaults);
    EXPECT_EQ(s.icCom, u"USB"_s);    // the user's
    EXPECT_EQ(s.icRate, u"19200"_s); // the shop's
    EXPECT_EQ(s.icType, u"1"_s);     // the shop's
    EXPECT_EQ(s.icPwd, QString());   // the user's, present and empty
    // With the user's file empty, IC_ICPWD is missing from both files, so the default is used.
    ini("");
    EXPECT_EQ(ReadICSettings(m_file, shop, defaults).icPwd, u"FFFFFFFFFFFF"_s); // neither
    WriteICSettings(m_file, {u"0"_s, u"9600"_s, u"COM2"_s, u"A0A1A2A3A4A5"_s});
    EXPECT_EQ(ReadICSettings(m_file, shop, defaults).icCom, u"COM2"_s);
    QFile f(shop);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), shopBefore);
}

TEST_F(SettingsTest, CardReaderSettingsRoundTripInTheirOrder)
{
    const ICSettings defaults{u"0"_s, u"9600"_s, u"COM1"_s, u"FFFFFFFFFFFF"_s};
    // The two-argument overload reads a single file. The file does not exist yet here, so every
    // field is the default.
    const ICSettings none = ReadICSettings(m_file, defaults);
    EXPECT_EQ(none.icCom, u"COM1"_s);
    EXPECT_EQ(none.icPwd, u"FFFFFFFFFFFF"_s);

    // A key that is present but empty stays empty rather than being replaced by the default.
    ini("[ICSET]\nIC_COM=\n");
    EXPECT_EQ(ReadICSettings(m_file, defaults).icCom, QString());

    WriteICSettings(m_file, {u"1"_s, u"115200"_s, u"USB"_s, u"A0A1A2A3A4A5"_s});
    QFile f(m_file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Keys are written as COM, ICRATE, ICPWD, ICTYPE, not in the order of the struct's
    // initializer. Lines end in LF, with no spaces around '='.
    EXPECT_EQ(f.readAll(),
              QByteArray("[ICSET]\nIC_COM=USB\nIC_ICRATE=115200\nIC_ICPWD=A0A1A2A3A4A5\n"
                         "IC_ICTYPE=1\n"));
    const ICSettings back = ReadICSettings(m_file, defaults);
    EXPECT_EQ(back.icType, u"1"_s);
    EXPECT_EQ(back.icRate, u"115200"_s);
    EXPECT_EQ(back.icCom, u"USB"_s);
    EXPECT_EQ(back.icPwd, u"A0A1A2A3A4A5"_s);
}

TEST_F(SettingsTest, HostsHaveBuiltInDefaultsAndOverrides)
{
    // With no file, the built-in hosts are used and the CA file is empty.
    const Hosts builtIn = ReadHosts(m_file);
    EXPECT_TRUE(builtIn.web1.endsWith(u'/'));
    EXPECT_TRUE(builtIn.web2.endsWith(u'/'));
    EXPECT_NE(builtIn.web1, builtIn.web2);
    // Every built-in address is https: plain http only where set.ini configures it.
    for (const QString& address :
         {builtIn.web1, builtIn.web2, builtIn.api, builtIn.apiTls, builtIn.img, builtIn.down})
        EXPECT_TRUE(address.startsWith(u"https://"_s)) << address.toStdString();
    EXPECT_TRUE(builtIn.caFile.isEmpty());

    // Key names match in any case (web1, WEB2), and an empty value keeps the default. A web
    // address gains a trailing slash, API loses its trailing slash, and DOWN stays as given.
    ini("[hosts]\nweb1=http://127.0.0.1:8081/app\nWEB2=\nAPI=http://127.0.0.1:8080/\n"
        "DOWN=http://127.0.0.1:8082\nCAFILE=/etc/ca.pem\n");
    const Hosts hosts = ReadHosts(m_file);
    EXPECT_EQ(hosts.web1, u"http://127.0.0.1:8081/app/"_s);
    EXPECT_EQ(hosts.web2, builtIn.web2); // empty: the default
    EXPECT_EQ(hosts.api, u"http://127.0.0.1:8080"_s);
    EXPECT_EQ(hosts.apiTls, builtIn.apiTls);
    EXPECT_EQ(hosts.down, u"http://127.0.0.1:8082"_s);
    EXPECT_EQ(hosts.caFile, u"/etc/ca.pem"_s);
}

TEST_F(SettingsTest, ScrambleKeyIsASettingWithTheBuiltInDefault)
{
    // An absent or empty SKEY gives the built-in key.
    EXPECT_EQ(builtInScrambleKey().size(), ScrambleKeySize);
    EXPECT_EQ(settingsScrambleKey(m_file), builtInScrambleKey());
    ini("[SYSTEM]\nSKEY=\n");
    EXPECT_EQ(settingsScrambleKey(m_file), builtInScrambleKey());
    // Spaces around '=' and a lower-case key name are accepted, and the 16 hex digits become 8
    // bytes.
    ini("[SYSTEM]\nskey = 0011223344556677\n");
    EXPECT_EQ(settingsScrambleKey(m_file), QByteArray::fromHex("0011223344556677"));
    // A bad key throws ConversionError rather than falling back to the default: too few digits, an
    // odd count, a non-hex digit, or a 0x prefix.
    for (const char* bad : {"0011", "00112233445566778", "00112233445566ZZ", "0x11223344556677"}) {
        ini(QByteArray("[SYSTEM]\nSKEY=") + bad + '\n');
        EXPECT_THROW(settingsScrambleKey(m_file), ConversionError) << bad;
    }
}

} // namespace
