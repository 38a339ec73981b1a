// The file layer as root meets another account's folders: links planted in a folder of the
// path, folders another account can write, the admin file's lock, files the admin file names,
// and the diagnostics zip. Most cases need root (they hand folders to "nobody"); CI runs as
// root.
#include "common/SafeFile.h"
#include "check/ZipWriter.h"
#include "common/Profile.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

struct stat statOf(const QString& path)
{
    struct stat st
    {
    };
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden |
                                  QDir::NoDotAndDotDot);
}

class SafeFileAsRoot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (hands folders to another account)";
        const struct passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        m_nobody = nobody->pw_uid;
        // An admin-like folder (root's, 0755, with a 0640 file holding a secret) and a
        // root-only one, both beside a member's home.
        ASSERT_TRUE(QDir().mkdir(path(u"admin"_s), QFile::Permissions(0x7755)));
        ASSERT_EQ(::chmod(encoded(u"admin"_s).constData(), 0755), 0);
        writeFile(u"admin/set.ini"_s, m_adminBytes, 0640);
        ASSERT_TRUE(QDir().mkdir(path(u"private"_s)));
        ASSERT_EQ(::chmod(encoded(u"private"_s).constData(), 0700), 0);
        ASSERT_TRUE(QDir().mkpath(path(u"home/.local/share"_s)));
        for (const QString& part : {u"home"_s, u"home/.local"_s, u"home/.local/share"_s})
            ASSERT_EQ(::chown(encoded(part).constData(), m_nobody, m_nobody), 0);
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QByteArray encoded(const QString& name) const { return QFile::encodeName(path(name)); }

    void writeFile(const QString& name, const QByteArray& bytes, mode_t mode) const
    {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        ASSERT_EQ(::chmod(encoded(name).constData(), mode), 0);
    }

    // A link at `name` to `target`, owned by `owner`.
    void link(const QString& name, const QString& target, uid_t owner) const
    {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), encoded(name).constData()), 0);
        ASSERT_EQ(::lchown(encoded(name).constData(), owner, owner), 0);
    }

    QTemporaryDir m_dir;
    uid_t m_nobody = 0;
    const QByteArray m_adminBytes = "[ICSET]\nIC_COM=COM3\nIC_ICPWD=ADMIN-SECRET\n";
};

// A member replaces their data folder by a link to the admin folder or to a root-only
// folder: root's reads and writes through the member's path reach neither; the admin file
// keeps its inode and bytes and nothing is created in either folder.
TEST_F(SafeFileAsRoot, LinkInAParentFolderIsNotFollowed)
{
    const ino_t adminInode = statOf(path(u"admin/set.ini"_s)).st_ino;
    for (const QString& target : {u"admin"_s, u"private"_s}) {
        SCOPED_TRACE(target.toStdString());
        const QString data = path(u"home/.local/share/shopshell"_s);
        QFile::remove(data);
        link(u"home/.local/share/shopshell"_s, path(target), m_nobody);
        const QString ini = data + u"/set.ini"_s;

        EXPECT_THROW(profile::write(ini, u"ICSET"_s, u"IC_COM"_s, u"COM9"_s), ProfileError);
        QString read;
        try {
            read = profile::read(ini, u"ICSET"_s, u"IC_ICPWD"_s, u"none"_s);
        } catch (const ProfileError&) {
            read = u"refused"_s;
        }
        EXPECT_NE(read, u"ADMIN-SECRET"_s);
        EXPECT_THROW(safefile::replace(ini, "x"), FileAccessError);
        EXPECT_THROW(safefile::ScratchFile{data}, FileAccessError);
        EXPECT_EQ(safefile::openRegular(ini, O_RDONLY), -1);
        EXPECT_EQ(errno, ELOOP);
        ZipWriter zip(data + u"/diag.zip"_s);
        EXPECT_FALSE(zip.open());

        EXPECT_EQ(bytesOf(path(u"admin/set.ini"_s)), m_adminBytes);
        EXPECT_EQ(statOf(path(u"admin/set.ini"_s)).st_ino, adminInode);
        EXPECT_EQ(entriesOf(path(u"admin"_s)), QStringList{u"set.ini"_s});
        EXPECT_EQ(entriesOf(path(u"private"_s)), QStringList{});
    }
}

// Which links the walk follows: only one root made in a folder only root may write (a /home
// that is a link); root's own link in a member's folder is not (the member could replace it).
TEST_F(SafeFileAsRoot, OnlyRootsLinksInRootsFoldersAreFollowed)
{
    const struct
    {
        const char* what;
        QString name;
        uid_t owner;
        bool followed;
    } cases[] = {
        {"root's link in a root-only folder", u"trusted"_s, 0, true},
        {"a member's link in a root-only folder", u"planted"_s, m_nobody, false},
        {"root's link in a member's folder", u"home/rootlink"_s, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link(c.name, path(u"admin"_s), c.owner);
        const int fd = safefile::openRegular(path(c.name) + u"/set.ini"_s, O_RDONLY);
        EXPECT_EQ(fd >= 0, c.followed);
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_EQ(profile::read(path(u"trusted/set.ini"_s), u"ICSET"_s, u"IC_ICPWD"_s, {}),
              u"ADMIN-SECRET"_s);
}

// Root creates, replaces and locks no file in a folder another account can write (a member's
// own folder, a group-writable folder of root's); the refusal names the runuser line.
TEST_F(SafeFileAsRoot, RootWritesNoFileInAFolderOthersCanWrite)
{
    ASSERT_TRUE(QDir().mkdir(path(u"group"_s)));
    ASSERT_EQ(::chown(encoded(u"group"_s).constData(), 0, 1), 0);
    ASSERT_EQ(::chmod(encoded(u"group"_s).constData(), 02770), 0);
    for (const QString& folder : {u"home"_s, u"group"_s}) {
        SCOPED_TRACE(folder.toStdString());
        const QStringList before = entriesOf(path(folder));
        try {
            profile::write(path(folder) + u"/set.ini"_s, u"HOSTS"_s, u"WEB1"_s, u"http://x/"_s);
            ADD_FAILURE() << "written";
        } catch (const ProfileError& e) {
            if (folder == u"home"_s) {
                EXPECT_TRUE(QString::fromUtf8(e.what()).contains(u"runuser -u nobody"_s))
                    << e.what();
            }
        }
        EXPECT_THROW(safefile::replace(path(folder) + u"/x"_s, "x"), FileAccessError);
        EXPECT_EQ(safefile::openRegular(path(folder) + u"/y"_s, O_CREAT | O_WRONLY, 0600), -1);
        EXPECT_EQ(entriesOf(path(folder)), before);
    }
}

// No other account can delay root's write of the admin file: the lock is root's 0600, and a
// lock file another account could open (one left 0644 by an earlier version) is replaced, so
// whoever holds the old one holds nothing.
TEST_F(SafeFileAsRoot, OthersHoldingTheOldLockDoNotDelayRootsWrite)
{
    const QString ini = path(u"admin/set.ini"_s);
    writeFile(u"admin/set.ini.lock"_s, {}, 0644);
    const int held = ::open(encoded(u"admin/set.ini.lock"_s).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_NO_THROW(profile::write(ini, u"ICSET"_s, u"IC_COM"_s, u"COM4"_s));
    ::close(held);
    const struct stat lock = statOf(ini + u".lock"_s);
    EXPECT_EQ(lock.st_uid, 0u);
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    EXPECT_EQ(profile::read(ini, u"ICSET"_s, u"IC_COM"_s, {}), u"COM4"_s);
}

// A file the admin file names is trusted only when it and every folder above it are root's
// and writable by root only.
TEST_F(SafeFileAsRoot, TrustComesOnlyFromRoot)
{
    writeFile(u"private/ca.pem"_s, "CA", 0644);
    writeFile(u"home/ca.pem"_s, "CA", 0644);
    ASSERT_EQ(::chown(encoded(u"home/ca.pem"_s).constData(), m_nobody, m_nobody), 0);
    const struct
    {
        QString file;
        QString problemPart; // empty: trusted
    } cases[] = {
        {u"/etc/passwd"_s, {}},
        {path(u"home/ca.pem"_s), u"nobody"_s},
        // Root's file in root's 0700 folder, but a folder above it (the temporary folder)
        // is everybody's to write.
        {path(u"private/ca.pem"_s), u"文件夹"_s},
        {u"relative/ca.pem"_s, u"绝对路径"_s},
        {path(u"missing.pem"_s), u"missing.pem"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        const QString problem = safefile::rootTrustProblem(c.file);
        if (c.problemPart.isEmpty()) {
            EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
        } else {
            EXPECT_TRUE(problem.contains(c.problemPart) && problem.contains(c.file))
                << problem.toStdString();
        }
    }
    QString problem;
    EXPECT_EQ(safefile::readRootTrusted(u"/etc/passwd"_s, &problem), bytesOf(u"/etc/passwd"_s));
}

class ZipTarget : public ::testing::Test
{
protected:
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

// The zip is 0600 from its first byte whatever the umask (no other account can open it in
// between), appears only whole, and a link, a FIFO or a folder at the target is refused at
// once without touching what it points to.
TEST_F(ZipTarget, PrivateFromTheStartAndNeverThroughALinkOrAFifo)
{
    const mode_t oldMask = ::umask(0);
    ZipWriter zip(path(u"diag.zip"_s));
    ASSERT_TRUE(zip.open()) << zip.error().toStdString();
    ASSERT_TRUE(zip.add(u"a.txt"_s, "hello", QDateTime::currentDateTime()));
    const QStringList during = entriesOf(m_dir.path());
    ASSERT_EQ(during.size(), 1);
    EXPECT_EQ(statOf(path(during.first())).st_mode & 07777, 0600u);
    EXPECT_FALSE(QFile::exists(path(u"diag.zip"_s)));
    ASSERT_TRUE(zip.finish());
    ::umask(oldMask);
    EXPECT_EQ(entriesOf(m_dir.path()), QStringList{u"diag.zip"_s});
    EXPECT_EQ(statOf(path(u"diag.zip"_s)).st_mode & 07777, 0600u);
    EXPECT_TRUE(bytesOf(path(u"diag.zip"_s)).startsWith("PK"));

    {
        QFile target(path(u"target"_s));
        ASSERT_TRUE(target.open(QIODevice::WriteOnly));
        target.write("keep");
    }
    ASSERT_TRUE(QFile::link(path(u"target"_s), path(u"link.zip"_s)));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(u"fifo.zip"_s)).constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkdir(path(u"folder.zip"_s)));
    for (const QString& name : {u"link.zip"_s, u"fifo.zip"_s, u"folder.zip"_s}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(ZipWriter::targetProblem(path(name)).isEmpty());
        ZipWriter refused(path(name));
        EXPECT_FALSE(refused.open());
        EXPECT_TRUE(refused.error().contains(u"不是普通文件"_s)) << refused.error().toStdString();
    }
    EXPECT_EQ(bytesOf(path(u"target"_s)), "keep");
    EXPECT_EQ(entriesOf(m_dir.path()).size(), 5);
}

} // namespace
