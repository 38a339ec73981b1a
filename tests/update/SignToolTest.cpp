// The maker's signing tool run as a process: keys are created anew and private, never
// replaced; signatures are made and checked under the name given.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// Runs the signing tool at the path fixed when the test was built and returns its exit code. A run
// longer than 30 seconds is killed, and it is reported as -1, the same as a crash, so it can never
// match an expected 0 or 1.
int runTool(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral(SHOPSHELL_SIGN_TOOL), args);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Returns a marker text for a file that cannot be opened, so a missing file never compares equal
// to real key bytes.
QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Masks the mode with 07777 to keep the permission, setuid, setgid and sticky bits; gives 0 when
// stat fails.
mode_t modeOf(const QString& path)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

class SignToolTest : public ::testing::Test
{
protected:
    QTemporaryDir m_dir;
    QString m_public = m_dir.filePath(u"public.hex"_s);
    QString m_secret = m_dir.filePath(u"secret.hex"_s);
};

TEST_F(SignToolTest, KeygenWritesThePrivateKeyForTheOwnerOnly)
{
    ::umask(022);
    // With umask 022 a plainly created file would get 0644, so 0600 on the secret key shows the
    // tool narrows it itself. Keys are hex: 128 characters for the secret key, 64 for the public
    // one.
    ASSERT_EQ(runTool({u"keygen"_s, m_public, m_secret}), 0);
    EXPECT_EQ(modeOf(m_secret), mode_t(0600));
    EXPECT_EQ(modeOf(m_public), mode_t(0644));
    EXPECT_EQ(contents(m_secret).trimmed().size(), 128);
    EXPECT_EQ(contents(m_public).trimmed().size(), 64);
}

TEST_F(SignToolTest, KeygenNeverReplacesAKey)
{
    ASSERT_EQ(runTool({u"keygen"_s, m_public, m_secret}), 0);
    const QByteArray publicKey = contents(m_public);
    const QByteArray secretKey = contents(m_secret);
    // A second keygen over existing files exits 1 and leaves both files byte for byte as before.
    EXPECT_EQ(runTool({u"keygen"_s, m_public, m_secret}), 1);
    EXPECT_EQ(contents(m_public), publicKey);
    EXPECT_EQ(contents(m_secret), secretKey);

    // Either file present is enough to refuse, and nothing new is written.
    const QString otherPublic = m_dir.filePath(u"other-public.hex"_s);
    // Only the secret path exists here, and that alone makes keygen refuse without creating the
    // new public file.
    EXPECT_EQ(runTool({u"keygen"_s, otherPublic, m_secret}), 1);
    EXPECT_FALSE(QFileInfo::exists(otherPublic));
    EXPECT_EQ(contents(m_secret), secretKey);
    const QString otherSecret = m_dir.filePath(u"other-secret.hex"_s);
    EXPECT_EQ(runTool({u"keygen"_s, m_public, otherSecret}), 1);
    EXPECT_FALSE(QFileInfo::exists(otherSecret));
}

TEST_F(SignToolTest, PackageIsSignedForItsVersion)
{
    ASSERT_EQ(runTool({u"keygen"_s, m_public, m_secret}), 0);
    const QString package = m_dir.filePath(u"update-xhz.zip"_s);
    QFile f(package);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("package bytes");
    f.close();
    // The last argument is the name the signature is made under. Verifying under @51, or with no
    // name at all, fails, so one signature fits one name only.
    ASSERT_EQ(runTool({u"sign"_s, m_secret, package, u"update-xhz.zip@50"_s}), 0);
    const QString key = QString::fromLatin1(contents(m_public).trimmed());
    EXPECT_EQ(runTool({u"verify"_s, key, package, u"update-xhz.zip@50"_s}), 0);
    EXPECT_EQ(runTool({u"verify"_s, key, package, u"update-xhz.zip@51"_s}), 1);
    EXPECT_EQ(runTool({u"verify"_s, key, package}), 1);
}

} // namespace
