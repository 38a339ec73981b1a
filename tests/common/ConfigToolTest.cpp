/*
 * Runs the built config tool as a child process and checks what it does through the same profile,
 * settings and scrambling functions the program itself uses. runTool starts the tool with an
 * argument list, waits for it and collects its exit code, standard output and standard error. Each
 * test then compares these with files read back in-process. Each test works in a fresh temporary
 * folder owned by the fixture. The tests cover get and set, scrambling with the built-in key or a
 * file's own key, argument and write errors, refusal of links, FIFOs and folders, and keeping the
 * file's mode and group across a rewrite.
 */
#include "common/Profile.h"
#include "common/Settings.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

// What one run of the tool left behind: its exit code (-1 when it timed out or did not exit
// normally) and its two output streams decoded as UTF-8.
struct Result
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Starts the tool whose path the SHOPSHELL_CONFIG_TOOL macro gives and blocks for up to 30
// seconds. A run that takes longer is killed and reaped, and the Result keeps exitCode -1 with
// empty texts, so the test's exit-code check fails instead of hanging.
Result runTool(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral(SHOPSHELL_CONFIG_TOOL), args);
    Result result;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // A crash also gives -1, so a test expecting 0, 1 or 2 cannot mistake it for a real exit code.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

class ConfigToolTest : public ::testing::Test
{
protected:
    QTemporaryDir m_dir;
    // Built from m_dir, which works only because m_dir is declared first and so is constructed
    // first; each test starts with an ini path that does not exist yet.
    QString m_ini = m_dir.filePath(u"set.ini"_s);
};

TEST_F(ConfigToolTest, SetAndGetAsTheProgramReads)
{
    // What the tool writes must be readable by profile::read, the reader the program itself uses.
    EXPECT_EQ(runTool({u"set"_s, m_ini, u"SYSTEM"_s, u"SCK"_s, u"2"_s}).exitCode, 0);
    EXPECT_EQ(profile::read(m_ini, u"SYSTEM"_s, u"SCK"_s, QString()), u"2"_s);
    // Written under a lower-case section name, then read below under SYSTEM spelled another way,
    // so section and key lookups ignore case.
    EXPECT_EQ(runTool({u"set"_s, m_ini, u"system"_s, u"TITLE"_s, u"星湖"_s}).exitCode, 0);

    // Each row is the tail of a get command and its exact output: the stored value even when a
    // default is given, an empty line for a missing key, and the default for a missing key that
    // has one; every output ends in a newline.
    const struct
    {
        QStringList args;
        QString out;
    } gets[] = {
        {{u"sck"_s}, u"2\n"_s},
        {{u"title"_s, u"x"_s}, u"星湖\n"_s},
        {{u"MISSING"_s}, u"\n"_s},
        {{u"MISSING"_s, u"dflt"_s}, u"dflt\n"_s},
    };
    for (const auto& g : gets) {
        const Result r = runTool(QStringList{u"get"_s, m_ini, u"System"_s} + g.args);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, g.out) << g.args.join(u' ').toStdString();
    }
}

TEST_F(ConfigToolTest, ScrambledValuesDecodeInTheProgram)
{
    // Without --ini the tool uses its built-in key; m_ini has no SKEY yet, so
    // settingsScrambleKey(m_ini) must give that same key for the program to decode the result.
    const Result scrambled = runTool({u"scramble"_s, u"星湖云智慧平台"_s});
    ASSERT_EQ(scrambled.exitCode, 0) << scrambled.err.toStdString();
    const QString hex = scrambled.out.trimmed();
    EXPECT_EQ(UnscrambleText(hex, settingsScrambleKey(m_ini)), u"星湖云智慧平台"_s);
    EXPECT_EQ(runTool({u"unscramble"_s, hex}).out, u"星湖云智慧平台\n"_s);

    // With --ini the key comes from that file's SKEY.
    profile::write(m_ini, u"SYSTEM"_s, u"SKEY"_s, u"0102030405060708"_s);
    // --ini is accepted before the text here and after the hex below.
    const Result own = runTool({u"scramble"_s, u"--ini"_s, m_ini, u"http://x/?a=1"_s});
    ASSERT_EQ(own.exitCode, 0) << own.err.toStdString();
    // The output differs from the run with the built-in key, which shows the file's SKEY was
    // really used.
    EXPECT_NE(own.out.trimmed(), runTool({u"scramble"_s, u"http://x/?a=1"_s}).out.trimmed());
    EXPECT_EQ(UnscrambleText(own.out.trimmed(), settingsScrambleKey(m_ini)), u"http://x/?a=1"_s);
    EXPECT_EQ(runTool({u"unscramble"_s, own.out.trimmed(), u"--ini"_s, m_ini}).out,
              u"http://x/?a=1\n"_s);
}

TEST_F(ConfigToolTest, ErrorsAreReportedAndWriteNothing)
{
    // An ordinary file, so a path that treats it as a folder cannot be written.
    QFile regular(m_dir.filePath(u"file"_s));
    ASSERT_TRUE(regular.open(QIODevice::WriteOnly));
    regular.close();
    // An SKEY the tool refuses to scramble with; it is also the only content the ini file may hold
    // once every case below has run.
    profile::write(m_ini, u"SYSTEM"_s, u"SKEY"_s, u"123"_s);
    // Exit code 2 marks a wrong command line and 1 a failure while carrying out the command;
    // errPart is a piece the error text must contain.
    const struct
    {
        QStringList args;
        int exitCode;
        QString errPart;
    } cases[] = {
        {{}, 2, u"usage"_s},
        {{u"frobnicate"_s}, 2, u"unknown command"_s},
        {{u"get"_s, m_ini}, 2, u"usage"_s},
        {{u"set"_s, m_ini, u"S"_s, u"K"_s}, 2, u"usage"_s},
        {{u"scramble"_s, u"--ini"_s}, 2, u"--ini"_s},
        {{u"unscramble"_s, u"31G2"_s}, 1, u"G2"_s},
        {{u"scramble"_s, u"😀"_s}, 1, u"CP936"_s},
        {{u"scramble"_s, u"--ini"_s, m_ini, u"x"_s}, 1, u"SKEY"_s},
        {{u"set"_s, regular.fileName() + u"/set.ini"_s, u"S"_s, u"K"_s, u"V"_s},
         1,
         u"cannot write"_s},
        {{u"set"_s, m_ini, u"S"_s, u"K"_s, u"a\nB=c"_s}, 1, u"line break"_s},
    };
    for (const auto& c : cases) {
        const Result r = runTool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.join(u' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.errPart)) << r.err.toStdString();
        // No failure prints anything on standard output, so a script reading it cannot take an
        // error for a value.
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
    QFile ini(m_ini);
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    // The line-break case targeted m_ini itself; the unchanged bytes show it was refused before
    // anything was written, so no value could add a new key line.
    EXPECT_EQ(ini.readAll(), QByteArray("[SYSTEM]\nSKEY=123\n"));
}

// Root's tool given a link, a FIFO or a folder as its file (or finding one in the place of the
// lock file beside it) refuses at once, names the file and changes no other file: the link's
// target keeps its bytes, a dangling link's target is not created, a FIFO is not waited on.
TEST_F(ConfigToolTest, RefusesLinksAndFifosAndChangesNoOtherFile)
{
    // A file that stands outside the tool's target; its bytes are checked after every case to show
    // that no link was followed to rewrite it.
    const QString outside = m_dir.filePath(u"shadow"_s);
    const QByteArray secret = "root:$y$secret:19000:0:99999:7:::\n";
    {
        QFile f(outside);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(secret);
    }
    // Never created, so a link to it dangles; it must still not exist at the end.
    const QString nologin = m_dir.filePath(u"nologin"_s);
    // Returns a maker that plants, at the path it is given, a symbolic link pointing at target.
    const auto link = [](const QString& target) {
        return [target](const QString& p) { return QFile::link(target, p); };
    };
    const auto fifo = [](const QString& p) {
        return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0;
    };
    const auto folder = [](const QString& p) { return QDir().mkdir(p); };
    const struct
    {
        const char* what;
        bool lockFile; // planted in the place of FILE.lock (FILE itself a regular file)
        std::function<bool(const QString&)> make;
    } cases[] = {
        {"FILE a link to a file", false, link(outside)},
        {"FILE a dangling link", false, link(nologin)},
        {"FILE a FIFO", false, fifo},
        {"FILE a folder", false, folder},
        {"lock a link to a file", true, link(outside)},
        {"lock a dangling link", true, link(nologin)},
        {"lock a FIFO", true, fifo},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own name (set1.ini, set2.ini and so on), so plants from earlier cases
        // cannot interfere.
        const QString file = m_dir.filePath(u"set%1.ini"_s.arg(++n));
        const QString planted = c.lockFile ? file + u".lock"_s : file;
        if (c.lockFile) {
            profile::write(file, u"SYSTEM"_s, u"SCK"_s, u"1"_s);
            QFile::remove(planted); // the lock file that write left, replaced by the plant
        }
        ASSERT_TRUE(c.make(planted));
        // set is tried against every plant; get and scramble --ini also read FILE, so they are
        // tried only when FILE itself is the plant.
        std::vector<QStringList> commands = {
            {u"set"_s, file, u"HOSTS"_s, u"WEB1"_s, u"http://attacker/"_s}};
        if (!c.lockFile) {
            commands.push_back({u"get"_s, file, u"SYSTEM"_s, u"SCK"_s});
            commands.push_back({u"scramble"_s, u"--ini"_s, file, u"x"_s});
        }
        for (const QStringList& command : commands) {
            const Result r = runTool(command);
            EXPECT_EQ(r.exitCode, 1) << command.join(u' ').toStdString();
            EXPECT_TRUE(r.err.contains(planted) && r.err.contains(u"不是普通文件"_s))
                << r.err.toStdString();
            EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        }
        QFile f(outside);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), secret);
        EXPECT_FALSE(QFileInfo::exists(nologin));
        if (c.lockFile) {
            // With a planted lock, FILE itself was a regular file, so this shows the set never
            // reached it.
            EXPECT_EQ(profile::read(file, u"HOSTS"_s, u"WEB1"_s, u"none"_s), u"none"_s);
        }
    }
    // No entry with .tmp- in its name may remain; System and Hidden widen the listing to FIFOs,
    // dangling links and dot files.
    for (const QString& name :
         QDir(m_dir.path())
             .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
        EXPECT_FALSE(name.contains(u".tmp-"_s)) << name.toStdString();
}

// Rewriting a file keeps what it was: the admin file stays mode 0640 and, when root rewrites
// it, keeps its owner and group.
TEST_F(ConfigToolTest, RewriteKeepsModeOwnerAndGroup)
{
    // Gives the file content before its mode is set, so the later set rewrites an existing file.
    profile::write(m_ini, u"SYSTEM"_s, u"SERI"_s, u"0123456789ABCDEF0123456789ABCDEF"_s);
    const QByteArray path = QFile::encodeName(m_ini);
    ASSERT_EQ(::chmod(path.constData(), 0640), 0);
    const bool root = ::geteuid() == 0;
    // Only root may change a file's owner, so other users check the mode alone.
    if (root) {
        ASSERT_EQ(::chown(path.constData(), 0, 1), 0); // group "daemon" (gid 1) stands for any
    }
    ASSERT_EQ(runTool({u"set"_s, m_ini, u"HOSTS"_s, u"WEB1"_s, u"http://x/"_s}).exitCode, 0);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(path.constData(), &st), 0);
    // Masking with 07777 drops the file-type bits but keeps the permission, setuid, setgid and
    // sticky bits, so any extra bit also fails the check.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_gid, 1u);
    }
    // The rewrite kept the stored value as well as the file's attributes.
    EXPECT_EQ(profile::read(m_ini, u"HOSTS"_s, u"WEB1"_s, {}), u"http://x/"_s);
}

} // namespace

// Creates the Qt core application before Google Test reads its own flags and runs every test.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
