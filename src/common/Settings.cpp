/*
 * Reads and writes the program's settings in two ini files: the shop-wide set.ini in the admin
 * folder and the user's own set.ini in the data folder. The machine serial, host addresses and
 * scramble key come from the shop file. Card-reader settings are layered, with the user file over
 * the shop file over the caller's defaults. All access goes through the profile helpers, and the
 * card password is registered with the support log as a session secret on every read and write.
 */
#include "Settings.h"

#include "AppDir.h"
#include "Profile.h"
#include "SupportLog.h"
#include "TextHelpers.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace shopshell {

namespace {

const QString systemSection = u"SYSTEM"_s;
const QString icSection = u"ICSET"_s;
const QString hostsSection = u"HOSTS"_s;

// Base addresses of the two web application servers, scrambled with the built-in key. Like
// every built-in address they are https: an http server is reached (and its pages answered)
// only when a deployment configures it in set.ini.
constexpr char builtInServer1[] =
    "3248E201913597622954F901D321C024345BFE049B7AD6633F44F71C9263DD62";
constexpr char builtInServer2[] =
    "3248E201913597622954F901D021C024345BFE049B7AD6633F44F71C9263DD62";

// Unscrambles the hex text with the built-in key and converts the bytes with fromAnsi.
QString builtInServer(const char* scrambled)
{
    return fromAnsi(UnscrambleHex(QByteArray(scrambled), builtInScrambleKey()));
}

// Adds a slash only when one is missing: "a" becomes "a/", while "a/" stays as it is.
QString withTrailingSlash(QString address)
{
    if (!address.endsWith(u'/')) {
        address += u'/';
    }
    return address;
}

QString withoutTrailingSlash(QString address)
{
    while (address.endsWith(u'/')) {
        address.chop(1);
    }
    return address;
}

} // namespace

QString settingsFile()
{
    return adminDir() + u"/set.ini"_s;
}

QString userSettingsFile()
{
    return dataFile(u"set.ini"_s);
}

QString ReadSysIni(const QString& key)
{
    return profile::read(userSettingsFile(), systemSection, key, QString());
}

void WriteSysIni(const QString& key, const QString& value)
{
    profile::write(userSettingsFile(), systemSection, key, value);
}

// In an installed build the serial must already be in the shop file, and a missing one throws.
// Otherwise readOrCreate stores a new GUID text the first time, so later calls return that same
// value.
QString machineSerial()
{
    if (isInstalledBuild()) {
        const QString seri = profile::read(settingsFile(), systemSection, u"SERI"_s, QString());
        if (seri.isEmpty())
            throw ProfileError("本机序号（" + settingsFile().toStdString() +
                               " 中的 SERI）未设置：请由管理员重新安装本软件。");
        return seri;
    }
    return profile::readOrCreate(settingsFile(), systemSection, u"SERI"_s,
                                 [] { return NewGuidText(); });
}

ICSettings ReadICSettings(const ICSettings& defaults)
{
    return ReadICSettings(userSettingsFile(), settingsFile(), defaults);
}

// With no separate shop file only the user file is read. Otherwise the shop file's values, falling
// back to `defaults`, become the defaults for the user file, so a key set in the user file wins.
ICSettings ReadICSettings(const QString& userFile, const QString& shopFile,
                          const ICSettings& defaults)
{
    if (shopFile.isEmpty() || shopFile == userFile)
        return ReadICSettings(userFile, defaults);
    return ReadICSettings(userFile, ReadICSettings(shopFile, defaults));
}

ICSettings ReadICSettings(const QString& iniFile, const ICSettings& defaults)
{
    const QStringList values = profile::readMany(iniFile, icSection,
                                                 {{u"IC_ICTYPE"_s, defaults.icType},
                                                  {u"IC_ICRATE"_s, defaults.icRate},
                                                  {u"IC_COM"_s, defaults.icCom},
                                                  {u"IC_ICPWD"_s, defaults.icPwd}});
    // The card password is a secret from the moment it is read.
    supportlog::addSecret(values[3], supportlog::SecretLife::Session);
    // The values come back in the order of the list, so index 3 is IC_ICPWD.
    return {values[0], values[1], values[2], values[3]};
}

void WriteICSettings(const ICSettings& values)
{
    WriteICSettings(userSettingsFile(), values);
}

void WriteICSettings(const QString& iniFile, const ICSettings& values)
{
    // The password becomes a session secret before it is written, just as it does when read.
    supportlog::addSecret(values.icPwd, supportlog::SecretLife::Session);
    profile::writeMany(iniFile, icSection,
                       {{u"IC_COM"_s, values.icCom},
                        {u"IC_ICRATE"_s, values.icRate},
                        {u"IC_ICPWD"_s, values.icPwd},
                        {u"IC_ICTYPE"_s, values.icType}});
}

Hosts ReadHosts()
{
    return ReadHosts(settingsFile());
}

Hosts ReadHosts(const QString& iniFile)
{
    const QStringList values = profile::readMany(iniFile, hostsSection,
                                                 {{u"WEB1"_s, QString()},
                                                  {u"WEB2"_s, QString()},
                                                  {u"API"_s, QString()},
                                                  {u"API_TLS"_s, QString()},
                                                  {u"IMG"_s, QString()},
                                                  {u"DOWN"_s, QString()},
                                                  {u"CAFILE"_s, QString()}});
    // An empty or absent value falls back to the built-in address given.
    const auto orDefault = [&](qsizetype i, const QString& builtIn) {
        return values[i].isEmpty() ? builtIn : values[i];
    };
    Hosts hosts;
    // web1 and web2 keep a trailing slash while the other addresses lose theirs, so callers join
    // paths onto them differently.
    hosts.web1 = withTrailingSlash(values[0].isEmpty() ? builtInServer(builtInServer1) : values[0]);
    hosts.web2 = withTrailingSlash(values[1].isEmpty() ? builtInServer(builtInServer2) : values[1]);
    hosts.api = withoutTrailingSlash(orDefault(2, u"https://api.xinghuyun.example"_s));
    hosts.apiTls = withoutTrailingSlash(orDefault(3, u"https://api.xinghuyun.example"_s));
    hosts.img = withoutTrailingSlash(orDefault(4, u"https://img.xinghuyun.example"_s));
    hosts.down = withoutTrailingSlash(orDefault(5, u"https://down.xinghuyun.example"_s));
    // CAFILE has no default: an empty value stays empty.
    hosts.caFile = values[6];
    return hosts;
}

QByteArray builtInScrambleKey()
{
    return QByteArrayLiteral("\x5A\x3C\x96\x71\xE2\x0F\xB8\x4D");
}

QByteArray settingsScrambleKey()
{
    return settingsScrambleKey(settingsFile());
}

// An empty or missing SKEY gives the built-in key. Otherwise it must be exactly 16 hex digits,
// which fromHex turns into 8 bytes, the same length as the built-in key; anything else throws
// ConversionError naming the file and the value.
QByteArray settingsScrambleKey(const QString& iniFile)
{
    const QString text = profile::read(iniFile, systemSection, u"SKEY"_s, QString());
    if (text.isEmpty()) {
        return builtInScrambleKey();
    }
    // Static, so the pattern is compiled only once.
    static const QRegularExpression sixteenHexDigits(u"^[0-9A-Fa-f]{16}$"_s);
    if (!sixteenHexDigits.match(text).hasMatch()) {
        throw ConversionError("SKEY in section SYSTEM of " + iniFile.toStdString() +
                              " must be 16 hexadecimal digits, not '" + text.toStdString() + "'");
    }
    return QByteArray::fromHex(text.toLatin1());
}

} // namespace shopshell
