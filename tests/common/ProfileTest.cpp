/*
 * Tests profile, an INI layer that reads and writes settings files the way Windows profile
 * functions do. The ProfileTest fixture supplies a temporary folder and helpers to plant raw bytes
 * and read them back. Each test then drives read, readMany, keys and forEachEntry, or write,
 * writeMany, remove, removeMany, changeSections and readOrCreate, and compares values or exact
 * file bytes. Covered are encodings (UTF-8 with or without a mark, UTF-16LE with a mark, CP936),
 * large files read in pieces, refusal of links, FIFOs and folders, the Chinese refusal texts,
 * readers racing a writer, and locking across forked processes. Writes leave a ".lock" file beside
 * their target, which the folder listings expect.
 */
#include "common/Profile.h"
#include "common/AccessRefusal.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include <functional>

#include <QFileInfo>

#include <QRegularExpression>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

class ProfileTest : public ::testing::Test
{
protected:
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Writes the bytes, replacing any earlier content, and returns the full path. Failing to open
    // is recorded without stopping the test.
    QString file(const QByteArray& bytes, const QString& name = u"t.ini"_s) const
    {
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path(name);
    }

    static QByteArray contents(const QString& file)
    {
        QFile f(file);
        // "<missing>" tells an absent file apart from an empty one in byte comparisons.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    QStringList entries() const
    {
        // Hidden entries are listed so that lock files and leftover temporary files show up; "."
        // and ".." are left out.
        return QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir m_dir;
};

struct ReadCase
{
    const char* what;
    QByteArray bytes;
    const char* section;
    const char* key;
    // The expected value is compared with read() called with the default "<default>", so a missing
    // key reads as that text.
    const char* expected; // with default "<default>"
};

QByteArray utf16Le(const QString& text)
{
    // FF FE is the little-endian byte order mark. The string's 16-bit units follow as they lie in
    // memory, two bytes each.
    QByteArray bytes("\xFF\xFE");
    bytes.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    return bytes;
}

TEST_F(ProfileTest, ReadsAsWindowsDoes)
{
    const QByteArray plain = "[SYSTEM]\nSCK=\nZOOM=8\n[ICSET]\nIC_COM=COM3\n";
    const QByteArray crlf = "[SYSTEM]\r\nSCK=2\r\nSSK=  ab c  \r\n";
    // Only a matching pair of quotes around the whole value is stripped. A single quote, a lone
    // quote or a mismatched pair stays as written.
    const QByteArray quotes = "[S]\nA=\"x y \"\nB=' q '\nC=\"open\nD='\"\nE=\"\"\nF='mixed\"\n";
    // A header with blanks still names SYSTEM, and of Sck=7 and sck=8 the first wins. The second
    // [SYSTEM] section is ignored, so its ZOOM is not found.
    const QByteArray messy = "  [ System ]  \n ; SCK=9\n;comment\nno equals sign\n  Sck  =  7  \n"
                             "sck=8\n[SYSTEM]\nZOOM=10\n[other]\nZOOM=11\n";
    // These bytes are not UTF-8; the case expects them to be read as CP936.
    const QByteArray cp936 = "[SYSTEM]\nSSK=\xD0\xC7\xBA\xFE\xD4\xC6\n";
    const ReadCase cases[] = {
        {"missing key", plain, "SYSTEM", "SSK", "<default>"},
        {"empty value is not the default", plain, "SYSTEM", "SCK", ""},
        {"missing section", plain, "HOSTS", "SCK", "<default>"},
        {"names ignore case", plain, "icset", "ic_com", "COM3"},
        {"key of another section", plain, "ICSET", "ZOOM", "<default>"},
        {"CRLF", crlf, "SYSTEM", "SCK", "2"},
        {"blanks trimmed, inner kept", crlf, "system", "ssk", "ab c"},
        {"double quotes", quotes, "S", "A", "x y "},
        {"single quotes", quotes, "S", "B", " q "},
        {"one quote stays", quotes, "S", "C", "\"open"},
        {"a lone quote stays", quotes, "S", "D", "'\""},
        {"empty quotes", quotes, "S", "E", ""},
        {"mismatched quotes stay", quotes, "S", "F", "'mixed\""},
        {"section with blanks, first duplicate key", messy, "SYSTEM", "SCK", "7"},
        {"comment is no key", messy, "SYSTEM", ";SCK", "<default>"},
        {"line without equals is no key", messy, "SYSTEM", "no equals sign", "<default>"},
        {"second section of the same name ignored", messy, "SYSTEM", "ZOOM", "<default>"},
        {"later section", messy, "OTHER", "zoom", "11"},
        {"CP936 file", cp936, "SYSTEM", "SSK", "星湖云"},
        {"UTF-16LE with BOM", utf16Le(u"[SYSTEM]\r\nSSK=星湖云\r\nSCK=1\r\n"_s), "SYSTEM", "SSK",
         "星湖云"},
        {"UTF-8 with BOM", "\xEF\xBB\xBF[SYSTEM]\nSCK=1\n", "SYSTEM", "SCK", "1"},
        {"no line end at the end", "[SYSTEM]\nSCK=5", "SYSTEM", "SCK", "5"},
        {"empty file", "", "SYSTEM", "SCK", "<default>"},
    };
    // Every case rewrites the same t.ini before reading it.
    for (const ReadCase& c : cases) {
        const QString f = file(c.bytes);
        EXPECT_EQ(profile::read(f, QString::fromUtf8(c.section), QString::fromUtf8(c.key),
                                u"<default>"_s),
                  QString::fromUtf8(c.expected))
            << c.what;
    }
}

// Large files are read in pieces: lines, multi-byte characters and CRLF line ends that
// straddle a piece's end, and an ANSI byte found only part-way through, read as in a small
// file; every reader agrees and forEachEntry() visits each key once, first value wins.
TEST_F(ProfileTest, LargeFilesReadAsSmallOnes)
{
    // 700 KiB of one value makes the first line span several pieces.
    const QByteArray filler(700 * 1024, 'A');
    // Each file: a long first value, then the keys the checks below look at.
    const auto utf8File = [&](const QByteArray& tail) -> QByteArray {
        return "[CONTENT1]\r\n1=" + filler + "\r\n2=\xE6\x98\x9F\xE6\xB9\x96\r\n" + tail +
               "1=later duplicate\r\n[OTHER]\r\n3=x\r\n";
    };
    struct Case
    {
        const char* what;
        QByteArray bytes;
        QString second; // the value of key 2
        QString third;  // the value of key 3 in [CONTENT1], empty: none
    };
    // A multi-byte character cut by the first piece's end.
    QByteArray straddling = "[CONTENT1]\n1=" + QByteArray(256 * 1024 - 15, 'B');
    // The header "[CONTENT1]\n1=" is 13 bytes, so the first three-byte character starts at byte 13
    // + 262129 = 262142 and spans offset 262144 (256 KiB).
    straddling += "\xE6\x98\x9F\xE6\x98\x9F\xE6\x98\x9F\xE6\x98\x9F\xE6\x98\x9F\xE6\x98\x9F\n2="
                  "\xE6\xB9\x96\n";
    // In the second case the CP936 bytes at the tail make the whole file CP936. Key 2's UTF-8
    // bytes are then read as CP936 too, which gives its expected value.
    const Case cases[] = {
        {"UTF-8, CRLF, long line", utf8File("3=three\r\n"), u"星湖"_s, u"three"_s},
        {"ANSI byte after the first pieces", utf8File("3=\xD0\xC7\r\n"), u"鏄熸箹"_s, u"星"_s},
        {"UTF-16LE", utf16Le(QString::fromUtf8(utf8File("3=three\r\n"))), u"星湖"_s, u"three"_s},
        {"character across a piece's end", straddling, u"湖"_s, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString f = file(c.bytes);
        EXPECT_EQ(profile::read(f, u"CONTENT1"_s, u"2"_s, u"-"_s), c.second);
        const QStringList many =
            profile::readMany(f, u"content1"_s, {{u"3"_s, u"-"_s}, {u"2"_s, QString()}});
        EXPECT_EQ(many, QStringList({c.third.isEmpty() ? u"-"_s : c.third, c.second}));
        const QStringList expectedKeys =
            c.third.isEmpty() ? QStringList{u"1"_s, u"2"_s} : QStringList{u"1"_s, u"2"_s, u"3"_s};
        // Key 1 appears twice but is listed once, and keys of [OTHER] are never listed.
        EXPECT_EQ(profile::keys(f, u"CONTENT1"_s), expectedKeys);
        QStringList visited;
        QString first;
        profile::forEachEntry(f, u"CONTENT1"_s, [&](const QString& key, const QString& value) {
            visited.append(key);
            if (key == u"1"_s) {
                first = value;
            } else if (key == u"2"_s) {
                EXPECT_EQ(value, c.second);
            }
        });
        EXPECT_EQ(visited, expectedKeys);
        // The value of key 1 must be the long first one, not "later duplicate", because the first
        // value wins.
        EXPECT_TRUE(first.startsWith(u"AAAA"_s) || first.startsWith(u"BBBB"_s));
    }
}

TEST_F(ProfileTest, MissingFileGivesDefaultsAndNoKeys)
{
    const QString f = path(u"none.ini"_s);
    EXPECT_EQ(profile::read(f, u"SYSTEM"_s, u"SCK"_s, u"1"_s), u"1"_s);
    EXPECT_EQ(profile::readMany(f, u"S"_s, {{u"A"_s, u"a"_s}, {u"B"_s, QString()}}),
              QStringList({u"a"_s, QString()}));
    EXPECT_TRUE(profile::keys(f, u"SYSTEM"_s).isEmpty());
    // Removing from a missing file must not create it.
    profile::remove(f, u"SYSTEM"_s, u"SCK"_s);
    EXPECT_FALSE(QFile::exists(f));
}

// A link, a FIFO or a folder in the place of the file or of its lock file is refused at
// once with a text naming it: nothing is read through it, nothing written where it points,
// no FIFO waited on. Nothing here relies on permissions (the tests run as root too).
TEST_F(ProfileTest, OnlyRegularFilesAreOpened)
{
    const QString outside = path(u"outside.txt"_s);
    const QByteArray secret = "[S]\nK=from the file the link points to\n";
    file(secret, u"outside.txt"_s);
    // A dangling link points here. Writing through the link would create this file, which is
    // checked not to exist afterwards.
    const QString missingTarget = path(u"created-through-link"_s);

    enum Place
    {
        TheFile,
        ItsLockFile
    };
    struct Case
    {
        const char* what;
        Place place;
        std::function<bool(const QString&)> make;
    };
    const Case cases[] = {
        {"link to a file", TheFile, [&](const QString& p) { return QFile::link(outside, p); }},
        {"dangling link", TheFile, [&](const QString& p) { return QFile::link(missingTarget, p); }},
        {"FIFO", TheFile,
         [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }},
        {"folder", TheFile, [](const QString& p) { return QDir().mkdir(p); }},
        {"lock file a link to a file", ItsLockFile,
         [&](const QString& p) { return QFile::link(outside, p); }},
        {"lock file a dangling link", ItsLockFile,
         [&](const QString& p) { return QFile::link(missingTarget, p); }},
        {"lock file a FIFO", ItsLockFile,
         [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }},
        {"lock file a folder", ItsLockFile, [](const QString& p) { return QDir().mkdir(p); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString ini = path(u"case%1.ini"_s.arg(++n));
        // Either the settings file itself or its ".lock" companion is replaced by the odd entry.
        const QString planted = c.place == TheFile ? ini : ini + u".lock"_s;
        if (c.place == ItsLockFile)
            file("[S]\nK=own\n", ini.section(u'/', -1));
        ASSERT_TRUE(c.make(planted));
        const QByteArray before = c.place == ItsLockFile ? contents(ini) : QByteArray();

        // The refusal must be a ProfileError whose message contains the planted path. Any other
        // exception escapes and fails the test.
        const auto expectRefused = [&](const char* operation, const std::function<void()>& run) {
            try {
                run();
                ADD_FAILURE() << operation << " was not refused";
            } catch (const ProfileError& e) {
                EXPECT_NE(QString::fromUtf8(e.what()).indexOf(planted), -1)
                    << operation << ": " << e.what();
            }
        };
        // Reads are only checked with the entry planted as the file itself. Every write-type
        // operation is checked in both places.
        if (c.place == TheFile) {
            expectRefused("read", [&] { profile::read(ini, u"S"_s, u"K"_s, {}); });
            expectRefused("readMany", [&] { profile::readMany(ini, u"S"_s, {{u"K"_s, {}}}); });
            expectRefused("keys", [&] { profile::keys(ini, u"S"_s); });
        }
        expectRefused("write", [&] { profile::write(ini, u"S"_s, u"K"_s, u"new"_s); });
        expectRefused("readOrCreate",
                      [&] { profile::readOrCreate(ini, u"S"_s, u"K"_s, [] { return u"x"_s; }); });
        expectRefused("removeMany", [&] { profile::removeMany(ini, u"S"_s, {u"K"_s}); });

        // The file a link points to keeps its bytes, and the dangling link's target was not
        // created.
        EXPECT_EQ(contents(outside), secret);
        EXPECT_FALSE(QFileInfo::exists(missingTarget));
        if (c.place == ItsLockFile) {
            EXPECT_EQ(contents(ini), before);
        }
        // The planted entry is still what it was: not replaced, not followed.
        const QFileInfo left(planted);
        // QFileInfo::isFile follows links, so a link to outside.txt passes through isSymLink, a
        // dangling link likewise, and a FIFO through !isFile.
        EXPECT_TRUE(left.isSymLink() || left.isDir() || !left.isFile());
    }
    // No temporary file was left anywhere.
    for (const QString& name : entries())
        EXPECT_FALSE(name.contains(u".tmp-"_s)) << name.toStdString();
}

// A settings file the system will not let this account read is said in Chinese: outside the
// file's group, which group to join and how (the account named); in it, that the account
// may not read the file. No system English.
TEST_F(ProfileTest, RefusedReadSaysWhatToDo)
{
    const QString admin = u"/etc/shopshell/set.ini"_s;
    // The fields are the file, the account, the file's group and whether the account is in it.
    // Outside the group, the text names the group and the command that adds the account.
    EXPECT_EQ(readRefusedText({admin, u"kasse"_s, u"shopshell"_s, false}).toStdString(),
              "此账户不在 shopshell 组中：请管理员运行 adduser kasse shopshell 并重新登录");
    const std::string notAllowed =
        "无法读取文件“/etc/shopshell/set.ini”：此账户没有读取它的权限，请联系管理员。";
    EXPECT_EQ(readRefusedText({admin, u"kasse"_s, u"shopshell"_s, true}).toStdString(), notAllowed);
    // Both the account being in the group and the group being unknown lead to the plain "not
    // allowed" text.
    EXPECT_EQ(readRefusedText({admin, u"kasse"_s, QString(), false}).toStdString(), notAllowed);
    // 12345 stands for an errno the text has no special case for, and it must still come back
    // without Latin letters.
    for (const int error : {EACCES, EPERM, EROFS, ENOSPC, EIO, ENOENT, 12345}) {
        EXPECT_FALSE(systemErrorText(error).contains(QRegularExpression(u"[A-Za-z]"_s)))
            << systemErrorText(error).toStdString();
    }

    // The facts as the system gives them: a file of a group this account is not in (root
    // can hand the file over; another account cannot, and checks its own group only).
    const QString own = file("[S]\nK=V\n");
    // For a file this process made, either no group is reported or the account is in it.
    const ReadRefusal mine = readRefusalOf(own);
    EXPECT_FALSE(mine.account.isEmpty());
    EXPECT_TRUE(mine.group.isEmpty() || mine.inGroup) << mine.group.toStdString();
    const group* other = ::getgrnam("nogroup");
    // Only root can give the file to another group. Root is assumed not to be in nogroup, so the
    // group hint with root's name is expected.
    if (::geteuid() == 0 && other) {
        ASSERT_EQ(::chown(QFile::encodeName(own).constData(), 0, other->gr_gid), 0);
        const ReadRefusal outside = readRefusalOf(own);
        EXPECT_EQ(outside.account, u"root"_s);
        EXPECT_EQ(outside.group, u"nogroup"_s);
        EXPECT_FALSE(outside.inGroup);
        EXPECT_EQ(readRefusedText(outside).toStdString(),
                  "此账户不在 nogroup 组中：请管理员运行 adduser root nogroup 并重新登录");
    }
}

TEST_F(ProfileTest, FirstWriteCreatesFileAndEveryReadSeesTheFileAsItIsNow)
{
    const QString f = path(u"set.ini"_s);
    profile::write(f, u"SYSTEM"_s, u"SCK"_s, u"1"_s);
    // A new file is written as UTF-8 with LF line ends and no mark.
    EXPECT_EQ(contents(f), QByteArray("[SYSTEM]\nSCK=1\n"));
    EXPECT_EQ(profile::read(f, u"SYSTEM"_s, u"SCK"_s, QString()), u"1"_s);

    // Changed behind the layer's back: the next read sees it.
    file("[SYSTEM]\nSCK=2\n", u"set.ini"_s);
    // The value is not cached: the rewrite done behind the layer's back is what the next read
    // returns.
    EXPECT_EQ(profile::read(f, u"SYSTEM"_s, u"SCK"_s, QString()), u"2"_s);
    profile::write(f, u"system"_s, u"sck"_s, u"3"_s);
    // The key is matched regardless of case, and the spelling already in the file is kept.
    EXPECT_EQ(contents(f), QByteArray("[SYSTEM]\nSCK=3\n")); // spelling from the file kept
    QFile::remove(f);
    EXPECT_EQ(profile::read(f, u"SYSTEM"_s, u"SCK"_s, u"gone"_s), u"gone"_s);
}

TEST_F(ProfileTest, WritesKeepOtherLinesAndTheFileForm)
{
    // A CRLF UTF-16 file of a Windows tool stays UTF-16 with CRLF, comments and all.
    const QString wide = file(utf16Le(u"; set by the installer\r\n[SYSTEM]\r\nSSK=星\r\n\r\n"
                                      u"[ICSET]\r\nIC_COM=COM2\r\n"_s),
                              u"wide.ini"_s);
    // The new key goes after the section's last key, before the blank line that ends it. UTF-16,
    // CRLF and the comment line survive unchanged.
    profile::write(wide, u"SYSTEM"_s, u"SCK"_s, u"2"_s);
    profile::write(wide, u"ICSET"_s, u"IC_COM"_s, u"USB"_s);
    EXPECT_EQ(contents(wide), utf16Le(u"; set by the installer\r\n[SYSTEM]\r\nSSK=星\r\nSCK=2\r\n"
                                      u"\r\n[ICSET]\r\nIC_COM=USB\r\n"_s));

    // A CP936 file is rewritten as UTF-8 without losing its Chinese text.
    const QString ansi = file("[SYSTEM]\nSSK=\xD0\xC7\n", u"ansi.ini"_s);
    // The CP936 value is decoded and then written back as UTF-8.
    profile::write(ansi, u"SYSTEM"_s, u"ZOOM"_s, u"7"_s);
    EXPECT_EQ(contents(ansi), QByteArray("[SYSTEM]\nSSK=星\nZOOM=7\n"));
}

TEST_F(ProfileTest, KeysRemoveAndSeveralKeysAtOnce)
{
    const QString f = file("[A]\nb=1\n;c=2\nB=dup\nd=4\n\n[Z]\nz=0\n[a]\ne=5\n");
    // The second [a] section is ignored and ";c" is a comment. B duplicates b, so the keys are b
    // and d.
    EXPECT_EQ(profile::keys(f, u"a"_s), QStringList({u"b"_s, u"d"_s}));

    // D matches d, whose spelling stays. NEW1 repeats new1, so the last value y is written under
    // the first spelling. A null value is written as an empty one. New keys go before the blank
    // line.
    profile::writeMany(
        f, u"A"_s,
        {{u"new1"_s, u"x"_s}, {u"D"_s, u"four"_s}, {u"new2"_s, QString()}, {u"NEW1"_s, u"y"_s}});
    EXPECT_EQ(contents(f), QByteArray("[A]\nb=1\n;c=2\nB=dup\nd=four\nnew1=y\nnew2=\n\n[Z]\nz=0\n"
                                      "[a]\ne=5\n"));
    // NEW2 exists with an empty value, so it reads as empty rather than "-". B finds the first
    // duplicate, b=1. e lies in the ignored second section.
    EXPECT_EQ(profile::readMany(f, u"A"_s,
                                {{u"NEW2"_s, u"-"_s},
                                 {u"b"_s, u"-"_s},
                                 {u"missing"_s, u"-"_s},
                                 {u"B"_s, u"again"_s},
                                 {u"e"_s, u"-"_s}}),
              QStringList({QString(), u"1"_s, u"-"_s, u"1"_s, u"-"_s}));

    // Only the first of b and B goes, so "B=dup" becomes the value counted for b.
    profile::remove(f, u"A"_s, u"B"_s);
    profile::remove(f, u"A"_s, u"d"_s);
    profile::remove(f, u"A"_s, u"nothing"_s);
    EXPECT_EQ(profile::keys(f, u"A"_s), QStringList({u"B"_s, u"new1"_s, u"new2"_s}));
    EXPECT_EQ(profile::read(f, u"A"_s, u"b"_s, QString()), u"dup"_s); // the next one counts now

    profile::writeMany(f, u"NEW"_s, {{u"k"_s, u"v"_s}});
    // A section that does not exist is appended at the end of the file, after the ignored second
    // [a].
    EXPECT_TRUE(contents(f).endsWith("[a]\ne=5\n[NEW]\nk=v\n"));
}

TEST_F(ProfileTest, ThousandsOfKeysInOneAccess)
{
    const QString f = path(u"finger.fpl"_s);
    std::vector<std::pair<QString, QString>> many;
    for (int i = 0; i < 5000; ++i) {
        many.emplace_back(u"ID%1"_s.arg(i), u"T%1"_s.arg(i));
    }
    profile::writeMany(f, u"FINGER"_s, many);
    many[2500].second = u"changed"_s;
    many.emplace_back(u"ID5000"_s, u"last"_s);
    // The second call changes one value and adds ID5000, so 5001 keys follow in the order first
    // written.
    profile::writeMany(f, u"FINGER"_s, many);
    const QStringList keys = profile::keys(f, u"FINGER"_s);
    ASSERT_EQ(keys.size(), 5001);
    EXPECT_EQ(keys.first(), u"ID0"_s);
    EXPECT_EQ(keys.last(), u"ID5000"_s);
    std::vector<std::pair<QString, QString>> request;
    for (const auto& [key, value] : many) {
        request.emplace_back(key, u"?"_s);
    }
    const QStringList values = profile::readMany(f, u"finger"_s, request);
    EXPECT_EQ(values[0], u"T0"_s);
    EXPECT_EQ(values[2500], u"changed"_s);
    EXPECT_EQ(values[5000], u"last"_s);

    // Every other key out in one access; missing keys and other spellings are passed over.
    QStringList out;
    // Of the even keys, those divisible by 4 are named in lower case and the rest with blanks
    // around them. All 2501 even keys (0 to 5000) must still go, which leaves the 2500 odd ones,
    // ID1 to ID4999.
    for (int i = 0; i <= 5000; i += 2) {
        out.append(i % 4 == 0 ? u"id%1"_s.arg(i) : u" ID%1 "_s.arg(i));
    }
    out.append(u"ID99999"_s);
    profile::removeMany(f, u"FINGER"_s, out);
    const QStringList left = profile::keys(f, u"FINGER"_s);
    ASSERT_EQ(left.size(), 2500);
    EXPECT_EQ(left.first(), u"ID1"_s);
    EXPECT_EQ(left.last(), u"ID4999"_s);
    EXPECT_EQ(profile::read(f, u"FINGER"_s, u"ID2501"_s, QString()), u"T2501"_s);
}

TEST_F(ProfileTest, RemovingSeveralKeysIsOneRemovalEach)
{
    // The same file as removing the keys one by one: the first of duplicates goes (the next
    // one counts then), other sections and lines stay, nothing is written when none is there.
    const QByteArray seed = "; head\r\n[A]\r\nb=1\r\nc=2\r\nB=dup\r\n[B]\r\nb=x\r\n[a]\r\nc=3\r\n";
    const QString one = file(seed, u"one.ini"_s);
    const QString many = file(seed, u"many.ini"_s);
    const QStringList gone = {u"B"_s, u"c"_s, u"missing"_s};
    for (const QString& key : gone) {
        profile::remove(one, u"a"_s, key);
    }
    profile::removeMany(many, u"a"_s, gone);
    EXPECT_EQ(contents(many), contents(one));
    // The second c=2 of [A] goes, not c=3 in the second [a]. "missing" changes nothing.
    EXPECT_EQ(contents(many), QByteArray("; head\r\n[A]\r\nB=dup\r\n[B]\r\nb=x\r\n[a]\r\nc=3\r\n"));

    const QString untouched = file("[A]\nk=1\n", u"untouched.ini"_s);
    // The file stays byte for byte, and the absent file is not created.
    profile::removeMany(untouched, u"A"_s, {u"x"_s, u"y"_s});
    profile::removeMany(path(u"absent.ini"_s), u"A"_s, {u"x"_s});
    EXPECT_EQ(contents(untouched), QByteArray("[A]\nk=1\n"));
    EXPECT_FALSE(QFile::exists(path(u"absent.ini"_s)));
    // One invalid key refuses the whole call, so k=1 survives: names are checked before anything
    // is written.
    EXPECT_THROW(profile::removeMany(untouched, u"A"_s, {u"k"_s, u"bad=key"_s}), ProfileError);
    EXPECT_EQ(contents(untouched), QByteArray("[A]\nk=1\n"));
}

TEST_F(ProfileTest, RefusedWritesThrowAndLeaveNothingBehind)
{
    const QString f = file("[S]\nK=old\n");
    const QByteArray before = contents(f);
    struct Refused
    {
        const char* what;
        QString file;
        QString section;
        QString key;
        QString value;
    };
    // A folder named like a settings file, for the case that expects a write to refuse it.
    QDir(m_dir.path()).mkdir(u"dir.ini"_s);
    const Refused cases[] = {
        {"parent is a regular file", f + u"/set.ini"_s, u"S"_s, u"K"_s, u"v"_s},
        {"missing folder", path(u"no/such/set.ini"_s), u"S"_s, u"K"_s, u"v"_s},
        {"a folder where the file should be", path(u"dir.ini"_s), u"S"_s, u"K"_s, u"v"_s},
        {"line break in value", f, u"S"_s, u"K"_s, u"a\nB=injected"_s},
        {"carriage return in value", f, u"S"_s, u"K"_s, u"a\r"_s},
        {"equals sign in key", f, u"S"_s, u"K=1"_s, u"v"_s},
        {"comment key", f, u"S"_s, u";K"_s, u"v"_s},
        {"empty key", f, u"S"_s, u" "_s, u"v"_s},
        {"bracket in section", f, u"S]x"_s, u"K"_s, u"v"_s},
        {"empty section", f, QString(), u"K"_s, u"v"_s},
    };
    for (const Refused& c : cases) {
        EXPECT_THROW(profile::write(c.file, c.section, c.key, c.value), ProfileError) << c.what;
    }
    EXPECT_THROW(profile::remove(path(u"dir.ini"_s), u"S"_s, u"K"_s), ProfileError);
    // None of the refused calls touched the existing file.
    EXPECT_EQ(contents(f), before);
    // No temporary file left; the lock file beside a file stays (it is never removed, so two
    // processes always lock the same file).
    EXPECT_EQ(entries(), QStringList({u"dir.ini"_s, u"dir.ini.lock"_s, u"t.ini"_s}));
    try {
        profile::write(f + u"/set.ini"_s, u"S"_s, u"K"_s, u"v"_s);
    } catch (const ProfileError& e) {
        // A refusal names the file it concerns.
        EXPECT_NE(std::string(e.what()).find("set.ini"), std::string::npos) << e.what();
    }
}

TEST_F(ProfileTest, ReaderNeverSeesAHalfWrittenFile)
{
    // Every write replaces all keys with one letter; a reader must always see one letter.
    const QString f = path(u"big.ini"_s);
    // 300 keys of 40 letters make a file large enough for a torn read to be caught.
    std::vector<std::pair<QString, QString>> pairs;
    for (int i = 0; i < 300; ++i) {
        pairs.emplace_back(u"KEY%1"_s.arg(i), QString(40, u'A'));
    }
    profile::writeMany(f, u"S"_s, pairs);
    std::atomic<bool> done = false;
    std::atomic<int> torn = 0;
    std::atomic<int> reads = 0;
    std::thread reader([&] {
        std::vector<std::pair<QString, QString>> request;
        for (const auto& [key, value] : pairs) {
            request.emplace_back(key, u"missing"_s);
        }
        while (!done) {
            const QStringList values = profile::readMany(f, u"S"_s, request);
            for (const QString& v : values) {
                // A torn read shows either a second letter or the 7-character default "missing"
                // for a key not yet written.
                if (v != values.first() || v.size() != 40) {
                    ++torn;
                    break;
                }
            }
            ++reads;
        }
    });
    // At least 200 rounds, and more until the reader has done 50 reads, so reads and writes really
    // overlap.
    for (int round = 0; round < 200 || reads < 50; ++round) {
        for (auto& pair : pairs) {
            // Each round uses the next letter, cycling through A to Z.
            pair.second = QString(40, QChar(u'A' + round % 26));
        }
        profile::writeMany(f, u"S"_s, pairs);
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

// Two processes writing at the same time never lose each other's keys: the write lock
// holds across processes, not only threads.
TEST_F(ProfileTest, TwoProcessesWritingLoseNothing)
{
    const QString f = path(u"set.ini"_s);
    // 200 keys per process, each a separate locked read-modify-write. Without a lock that spans
    // processes, one process's rewrite could drop keys the other had just added.
    constexpr int kPerProcess = 200;
    pid_t children[2] = {-1, -1};
    for (int p = 0; p < 2; ++p) {
        children[p] = ::fork();
        ASSERT_GE(children[p], 0);
        // _exit leaves the child without running the parent's test framework teardown or static
        // destructors. An exception turns into exit status 1.
        if (children[p] == 0) {
            int status = 0;
            try {
                for (int i = 0; i < kPerProcess; ++i)
                    profile::write(f, u"SYSTEM"_s, u"P%1_%2"_s.arg(p).arg(i), QString::number(i));
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
    }
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const QStringList keys = profile::keys(f, u"SYSTEM"_s);
    // Exactly 400 keys means no write of either process was lost.
    EXPECT_EQ(keys.size(), 2 * kPerProcess);
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < kPerProcess; ++i) {
            EXPECT_EQ(profile::read(f, u"SYSTEM"_s, u"P%1_%2"_s.arg(p).arg(i), {}),
                      QString::number(i));
        }
    }
}

// The serial is read and, when missing, made in one locked access: two processes asking
// at once end up with one value.
// Several sections in one rewrite leave the file exactly as writeMany for each section in
// turn, then removeMany for each, would; a conditional write reads the value it replaces.
TEST_F(ProfileTest, SeveralSectionsInOneRewriteAsOneCallEach)
{
    struct Case
    {
        const char* what;
        QByteArray seed;
        // Each SectionChanges gives a section, the writes, the removals, an optional condition per
        // write and an optional value source.
        std::vector<profile::SectionChanges> changes;
    };
    // VER is written only when it is absent or below 7. VER=5 in the first case becomes 7, and
    // VER=9 in the second case stays.
    const auto rising = [](const QString&, const QString& now) {
        return now.isNull() || now.toInt() < 7;
    };
    const std::vector<Case> cases{
        {"existing and new sections, writes and removals, blank lines kept",
         "; head\n[SYSTEM]\nVER=5\n\n[CONTENT1]\n1=a\n2=b\n\n3=c\n\n[OTHER]\nx=1\n",
         {{u"CONTENT1"_s, {{u"4"_s, u"d"_s}, {u"1"_s, u"A"_s}}, {u"3"_s}, {}, {}},
          {u"CONTENT3"_s, {{u"9"_s, u"n"_s}}, {}, {}, {}},
          {u"content2"_s, {}, {u"7"_s}, {}, {}},
          {u"SYSTEM"_s, {{u"VER"_s, u"7"_s}}, {}, rising, {}}}},
        {"a key named twice: the last value, the first spelling; CRLF kept",
         "[SYSTEM]\r\nVER=9\r\n[Content1]\r\n 5 = old\r\n",
         {{u"CONTENT1"_s, {{u"6"_s, u"x"_s}, {u"5"_s, u"y"_s}, {u"6"_s, u"z"_s}}, {}, {}, {}},
          {u"SYSTEM"_s, {{u"VER"_s, u"7"_s}}, {}, rising, {}}}},
        {"everything new in a missing file",
         "",
         {{u"CONTENT1"_s, {{u"1"_s, u"a"_s}}, {}, {}, {}},
          {u"SYSTEM"_s, {{u"VER"_s, u"7"_s}}, {}, rising, {}}}},
        {"only the first of two sections of one name",
         "[A]\nk=1\n[B]\n[a]\nk=2\n",
         {{u"A"_s, {{u"k"_s, u"3"_s}, {u"m"_s, u"4"_s}}, {}, {}, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString f = path(u"sections.ini"_s);
        QFile::remove(f);
        if (!c.seed.isEmpty())
            file(c.seed, u"sections.ini"_s);
        // The expected bytes come from doing the same changes one call at a time: the condition is
        // checked against the value read now, then writeMany runs for each section in turn, then
        // removeMany for each.
        for (const profile::SectionChanges& change : c.changes) {
            std::vector<std::pair<QString, QString>> writes;
            for (const auto& [key, value] : change.writes) {
                const QString now = profile::read(f, change.section, key, QString());
                if (!change.writeIf || change.writeIf(key, now))
                    writes.emplace_back(key, value);
            }
            profile::writeMany(f, change.section, writes);
        }
        for (const profile::SectionChanges& change : c.changes)
            profile::removeMany(f, change.section, change.removals);
        const QByteArray expected = contents(f);

        // The seed is restored before changeSections does everything in a single rewrite.
        QFile::remove(f);
        if (!c.seed.isEmpty())
            file(c.seed, u"sections.ini"_s);
        profile::changeSections(f, c.changes);
        EXPECT_EQ(contents(f), expected);
    }
}

// Files much larger than the pieces they are read in, with lines running across the
// pieces' ends and text beyond ASCII at the start and at the end, in every form a file can
// have: read, listed, enumerated and rewritten as a file read whole would be. A file is UTF-8
// only when all of it is: UTF-8 at the start and CP936 far behind it reads as CP936
// throughout, also for a read that stops at the second line.
TEST_F(ProfileTest, LargeFilesAreReadAndRewrittenPieceByPiece)
{
    // Values are 997 to 1001 characters long, so 600 lines make about 600 KB.
    constexpr int kLines = 600; // of about 1,000 characters: some 600 KB
    // The file's text; `after`: as the changes below leave it.
    const auto text = [](const QString& first, const QString& last, const QString& eol,
                         bool after) -> QString {
        QString t = u"[HEAD]"_s + eol + u"first="_s + first + eol + u"[BIG]"_s + eol;
        for (int i = 0; i < kLines; ++i) {
            if (after && i == 7)
                continue;
            const QString value =
                after && i == 5 ? u"new"_s : QString(997 + i % 5, QChar(u'a' + i % 26));
            t += u"k%1="_s.arg(i) + value + eol;
        }
        if (after)
            t += u"added=x"_s + eol;
        return t + eol + u"[TAIL]"_s + eol + u"last="_s + (after ? u"end"_s : last) + eol;
    };
    using Form = std::function<QByteArray(const QString&)>;
    const Form utf8 = [](const QString& t) -> QByteArray { return t.toUtf8(); };
    const Form ansi = [](const QString& t) -> QByteArray { return toAnsi(t); };
    struct Case
    {
        const char* what;
        QString first, last, eol;
        Form form;      // the file's bytes
        QString read;   // what `first` reads as
        Form rewritten; // the bytes after the changes
    };
    const std::vector<Case> cases{
        {"UTF-8", u"星湖云"_s, u"云"_s, u"\n"_s, utf8, u"星湖云"_s, utf8},
        {"UTF-16 with mark, CRLF", u"星湖云"_s, u"云"_s, u"\r\n"_s,
         [](const QString& t) -> QByteArray { return utf16Le(t); }, u"星湖云"_s,
         [](const QString& t) -> QByteArray { return utf16Le(t); }},
        {"UTF-8 with mark, CRLF", u"星湖云"_s, u"云"_s, u"\r\n"_s,
         [](const QString& t) -> QByteArray { return "\xEF\xBB\xBF" + t.toUtf8(); }, u"星湖云"_s,
         [](const QString& t) -> QByteArray { return "\xEF\xBB\xBF" + t.toUtf8(); }},
        {"CP936, rewritten as UTF-8", u"星湖云"_s, u"云"_s, u"\n"_s, ansi, u"星湖云"_s, utf8},
        {"ASCII for many pieces, CP936 at the end", u"plain"_s, u"云"_s, u"\n"_s, ansi, u"plain"_s,
         utf8},
        {"UTF-8 at the start, CP936 at the end: CP936 throughout", u"星湖"_s, u"云"_s, u"\n"_s,
         [](const QString& t) -> QByteArray {
             // Everything before [BIG] is UTF-8 and the rest is CP936, which the test expects to
             // be read as CP936 from the first byte.
             const qsizetype cut = t.indexOf(u"[BIG]"_s);
             return t.first(cut).toUtf8() + toAnsi(t.sliced(cut));
         },
         fromAnsi(u"星湖"_s.toUtf8()), utf8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString f = file(c.form(text(c.first, c.last, c.eol, false)), u"big.ini"_s);
        EXPECT_EQ(profile::read(f, u"HEAD"_s, u"first"_s, {}), c.read);
        EXPECT_EQ(profile::read(f, u"TAIL"_s, u"last"_s, {}), c.last);
        // K599: 599 % 5 = 4 gives 1001 characters, and 599 % 26 = 1 gives 'b'. k300: 300 % 5 = 0
        // gives 997, and 300 % 26 = 14 gives 'o'.
        EXPECT_EQ(profile::readMany(f, u"big"_s, {{u"K599"_s, {}}, {u"k300"_s, {}}}),
                  QStringList({QString(1001, u'b'), QString(997, u'o')}));
        const QStringList keys = profile::keys(f, u"BIG"_s);
        ASSERT_EQ(keys.size(), kLines);
        EXPECT_EQ(keys.last(), u"k599"_s);
        int visited = 0;
        profile::forEachEntry(f, u"BIG"_s, [&](const QString& key, const QString& value) {
            EXPECT_EQ(key, keys[visited]);
            // Values are visited in file order, so the count doubles as the line index.
            EXPECT_EQ(value, QString(997 + visited % 5, QChar(u'a' + visited % 26)));
            ++visited;
        });
        EXPECT_EQ(visited, kLines);

        profile::changeSections(
            f, {{u"BIG"_s, {{u"k5"_s, u"new"_s}, {u"added"_s, u"x"_s}}, {u"k7"_s}, {}, {}},
                {u"TAIL"_s, {{u"last"_s, u"end"_s}}, {}, {}, {}}});
        // The rewrite keeps each file's form, except that CP936 becomes UTF-8. c.read takes the
        // place of the first value, since it is written back as it was read.
        EXPECT_TRUE(contents(f) == c.rewritten(text(c.read, c.last, c.eol, true)));
    }
}

// Values handed over one at a time as the rewrite reaches them; one that cannot be stored
// ends the rewrite with nothing written and no new file left behind.
TEST_F(ProfileTest, ValuesAskedForAsTheRewriteReachesThem)
{
    const QString f = file("[S]\nb=old\n[T]\nx=1\n");
    std::vector<std::size_t> asked;
    // Writes carry no values here. The function receives each write's index and is recorded so the
    // order of the requests can be checked.
    const auto values = [&](std::size_t i) {
        asked.push_back(i);
        return u"value%1"_s.arg(i);
    };
    profile::changeSections(f,
                            {{u"S"_s, {{u"a"_s, {}}, {u"B"_s, {}}, {u"c"_s, {}}}, {}, {}, values}});
    // B matches the existing b (index 1), which keeps its spelling and is reached first. The new
    // keys a and c follow in their listed order.
    EXPECT_EQ(contents(f), QByteArray("[S]\nb=value1\na=value0\nc=value2\n[T]\nx=1\n"));
    EXPECT_EQ(asked, (std::vector<std::size_t>{1, 0, 2})); // in file order

    const QByteArray before = contents(f);
    // A value holding a line break refuses the rewrite. The file keeps its bytes and only the lock
    // file is new.
    EXPECT_THROW(
        profile::changeSections(
            f, {{u"T"_s, {{u"x"_s, {}}}, {}, {}, [](std::size_t) { return u"2\ninjected=1"_s; }}}),
        ProfileError);
    EXPECT_EQ(contents(f), before);
    EXPECT_EQ(entries(), QStringList({u"t.ini"_s, u"t.ini.lock"_s}));
}

TEST_F(ProfileTest, ReadOrCreateMakesOneValue)
{
    const QString f = file("[SYSTEM]\nSERI=\n");
    // An empty SERI counts as missing for readOrCreate, so the maker runs once. The second call
    // returns the stored value without calling its maker.
    EXPECT_EQ(profile::readOrCreate(f, u"SYSTEM"_s, u"SERI"_s, [] { return u"first"_s; }),
              u"first"_s);
    EXPECT_EQ(profile::readOrCreate(f, u"SYSTEM"_s, u"SERI"_s, [] { return u"second"_s; }),
              u"first"_s);
    EXPECT_EQ(contents(f), QByteArray("[SYSTEM]\nSERI=first\n"));

    const QString g = path(u"race.ini"_s);
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = ::fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            ::close(pipes[0]);
            const QByteArray got = profile::readOrCreate(g, u"SYSTEM"_s, u"SERI"_s,
                                                         [p] {
                                                             // The 200 ms pause widens the window in which both
                                                             // processes would make a value if they were not
                                                             // serialised.
                                                             std::this_thread::sleep_for(
                                                                 std::chrono::milliseconds(200));
                                                             return u"made-by-%1"_s.arg(p);
                                                         })
                                       .toUtf8() +
                                   '\n';
            // Each child sends the value it got as one line through the shared pipe.
            const bool ok = ::write(pipes[1], got.constData(), size_t(got.size())) == got.size();
            ::_exit(ok ? 0 : 1);
        }
    }
    ::close(pipes[1]);
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    QByteArray answers;
    char buffer[256];
    ssize_t n = 0;
    // With the parent's write end closed and both children gone, read reaches end of file.
    while ((n = ::read(pipes[0], buffer, sizeof buffer)) > 0)
        answers.append(buffer, n);
    ::close(pipes[0]);
    const QList<QByteArray> lines = answers.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    // Both processes saw the same value, and it is the one stored in the file.
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(profile::read(g, u"SYSTEM"_s, u"SERI"_s, {}).toUtf8(), lines[0]);
}

} // namespace
