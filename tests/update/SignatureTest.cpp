// Detached signatures of downloaded files and what the installer does with them.
#include "update/Signature.h"
#include "update/ModuleFiles.h"

#include "FakeDialogs.h"
#include "FakeShellOpen.h"
#include "NginxServer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace shopshell;
using shopshell::test::FakeDialogs;
using shopshell::test::FakeShellOpen;
using shopshell::test::NginxServer;

namespace {

// An ASSERT failure here ends only this helper; the caller goes on and its later checks fail on
// the unwritten file.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Raw key bytes; publicHex gives the hex form that the install and start calls take.
struct Keys
{
    QByteArray publicKey;
    QByteArray secretKey;
    QString publicHex() const { return QString::fromLatin1(publicKey.toHex()); }
};

// Each call makes a fresh pair, so keys from two calls never verify each other's signatures.
Keys makeKeys()
{
    Keys keys;
    generateSigningKeyPair(keys.publicKey, keys.secretKey);
    return keys;
}

// Used only as bytes to place, compare and hand to the fake shell; nothing runs it.
const QByteArray kProgram = "#!/bin/sh\necho module ran\n";

TEST(Signature, VerifiesOnlyTheSameBytesUnderTheSameNameAndKey)
{
    QTemporaryDir dir;
    const Keys keys = makeKeys();
    const Keys otherKeys = makeKeys();
    const QString path = dir.filePath(QStringLiteral("print.exe"));
    // Larger than the read buffer, so the file is fed in several pieces.
    QByteArray data(200000, 'x');
    // One byte in a later piece. Changing it to 'z' below must break the signature while the
    // length and the earlier pieces stay the same.
    data[150000] = 'y';
    writeFile(path, data);
    // The name is part of what is signed, so the same bytes checked under another name must fail.
    const auto signature = signFile(path, QStringLiteral("print.exe"), keys.secretKey);
    ASSERT_TRUE(signature);
    ASSERT_EQ(signature->size(), kSignatureBytes);

    EXPECT_TRUE(verifyFileSignature(path, QStringLiteral("print.exe"), *signature, keys.publicKey));
    EXPECT_FALSE(verifyFileSignature(path, QStringLiteral("SunloginClient.exe"), *signature,
                                     keys.publicKey));
    EXPECT_FALSE(
        verifyFileSignature(path, QStringLiteral("print.exe"), *signature, otherKeys.publicKey));
    // A shortened signature and a missing file are both refused, not treated as errors.
    EXPECT_FALSE(verifyFileSignature(path, QStringLiteral("print.exe"), signature->left(63),
                                     keys.publicKey));
    EXPECT_FALSE(verifyFileSignature(dir.filePath(QStringLiteral("missing")),
                                     QStringLiteral("print.exe"), *signature, keys.publicKey));
    data[150000] = 'z';
    writeFile(path, data);
    EXPECT_FALSE(
        verifyFileSignature(path, QStringLiteral("print.exe"), *signature, keys.publicKey));
    // Dropping only the last byte must also fail, so the length is covered as well as the content.
    writeFile(path, data.left(199999));
    EXPECT_FALSE(
        verifyFileSignature(path, QStringLiteral("print.exe"), *signature, keys.publicKey));
}

TEST(Signature, PublicKeySetting)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("set.ini"));
    // With no ini file the built-in key is used, and an empty PUBKEY falls back to it too; only a
    // non-empty value replaces it.
    EXPECT_EQ(readUpdatePublicKeyHex(ini), builtInUpdatePublicKeyHex());
    EXPECT_TRUE(parsePublicKeyHex(builtInUpdatePublicKeyHex()));
    writeFile(ini, "[UPDATE]\nPUBKEY=\n");
    EXPECT_EQ(readUpdatePublicKeyHex(ini), builtInUpdatePublicKeyHex());
    const QString demo(64, QLatin1Char('a'));
    writeFile(ini, "[UPDATE]\nPUBKEY=" + demo.toLatin1() + "\n");
    EXPECT_EQ(readUpdatePublicKeyHex(ini), demo);

    // Spaces around the text are trimmed, and 64 hex characters give 32 bytes. 63 characters, 65
    // characters, or a non-hex character are each refused.
    EXPECT_EQ(parsePublicKeyHex(QStringLiteral(" %1 ").arg(demo))->size(), 32);
    EXPECT_FALSE(parsePublicKeyHex(demo.left(63)));
    EXPECT_FALSE(parsePublicKeyHex(demo + QLatin1Char('a')));
    EXPECT_FALSE(parsePublicKeyHex(demo.left(63) + QLatin1Char('g')));
}

TEST(VersionNumber, StrictDecimal)
{
    // Only an optional sign and decimal digits are accepted, and the value must fit in int.
    // Whitespace, line ends, a UTF-8 byte order mark and an empty text fail; 2147483647 passes,
    // while 2147483648 does not.
    const QList<std::pair<QByteArray, std::optional<int>>> cases{
        {"50", 50},
        {"49", 49},
        {"0", 0},
        {"-3", -3},
        {"+7", 7},
        {"50\n", {}},
        {"50\r\n", {}},
        {" 50", {}},
        {"", {}},
        {"-", {}},
        {"5x", {}},
        {"2147483647", 2147483647},
        {"2147483648", {}},
        {"-2147483648", -2147483647 - 1},
        {"99999999999999999999", {}},
        {"\xef\xbb\xbf"
         "50",
         {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.toStdString());
        // Starts at -99 so a parse that writes nothing shows; the value is compared only for
        // accepted texts.
        int value = -99;
        EXPECT_EQ(parseVersionNumber(text, value), expected.has_value());
        if (expected) {
            EXPECT_EQ(value, *expected);
        }
    }
}

// One nginx server is shared by the whole suite, started before the first test and deleted after
// the last. Each test gets its own folder and key pair.
class InstallTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_nginx = new NginxServer(); }
    static void TearDownTestSuite()
    {
        delete s_nginx;
        s_nginx = nullptr;
    }

    QString inFolder(const QString& name) const { return m_dir.filePath(name); }

    // Serves `name` with a signature made under `signedName` by `keys` (no .sig when
    // signedName is empty).
    void serve(const QString& name, const QByteArray& data, const QString& signedName)
    {
        s_nginx->putFile(QStringLiteral("download/") + name, data);
        // The old .sig is removed first, so a signature from an earlier case is never left beside
        // a file now served unsigned.
        QFile::remove(s_nginx->root() + QStringLiteral("/download/") + name + kSignatureSuffix);
        if (signedName.isEmpty())
            return;
        const QString path = s_nginx->root() + QStringLiteral("/download/") + name;
        // Signing the copy in the server's root means the signature covers exactly the bytes the
        // client fetches.
        const auto signature = signFile(path, signedName, m_keys.secretKey);
        ASSERT_TRUE(signature);
        s_nginx->putFile(QStringLiteral("download/") + name + kSignatureSuffix, *signature);
    }

    static NginxServer* s_nginx;
    QTemporaryDir m_dir;
    Keys m_keys = makeKeys();
};

NginxServer* InstallTest::s_nginx = nullptr;

// A finished .part: verified it takes the real name (its signature beside it, made
// executable); otherwise it is set aside and the real name is left as it was.
TEST_F(InstallTest, FinishedDownloadIsPlacedOnlyWhenVerified)
{
    struct Case
    {
        const char* what;
        QString signedName; // "" = no .sig on the server
        bool garbageSignature;
        bool badKey;
        InstallCheck expected;
        // When set, a folder already sits at the final name, so placing the file has to fail with
        // FileError.
        bool targetIsFolder = false;
    };
    // A .sig that is not a signature gives NoSignature, as if none were served. The key setting
    // xyz is not 64 hex characters, so it gives BadKey.
    const QList<Case> cases{
        {"verified", QStringLiteral("print.exe"), false, false, InstallCheck::Verified},
        {"no signature", QString(), false, false, InstallCheck::NoSignature},
        {"signed under another name", QStringLiteral("fingersetup.exe"), false, false,
         InstallCheck::BadSignature},
        {"garbage signature", QStringLiteral("print.exe"), true, false, InstallCheck::NoSignature},
        {"malformed key setting", QStringLiteral("print.exe"), false, true, InstallCheck::BadKey},
        {"a folder where the module goes", QStringLiteral("print.exe"), false, false,
         InstallCheck::FileError, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        serve(QStringLiteral("print.exe"), kProgram, c.signedName);
        // Overwrites the .sig that serve just put there.
        if (c.garbageSignature)
            s_nginx->putFile(QStringLiteral("download/print.exe.sig"), "not a signature");
        // This .part stands for a finished download. The cases differ only in what the server
        // offers as print.exe.sig and in the key passed in.
        writeFile(folder.filePath(QStringLiteral("print.exe.part")), kProgram);
        if (c.targetIsFolder) {
            ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("print.exe")));
        }
        auto client = createHttpClient();
        const InstallCheck check =
            installVerified(*client, s_nginx->url(QStringLiteral("/download/print.exe")),
                            folder.path(), QStringLiteral("print.exe"),
                            c.badKey ? QStringLiteral("xyz") : m_keys.publicHex(), true);
        EXPECT_EQ(check, c.expected);
        const QString target = folder.filePath(QStringLiteral("print.exe"));
        // Every outcome uses up the .part: it becomes the target, or the .unverified copy, or (in
        // the folder case) neither.
        EXPECT_FALSE(QFile::exists(target + kPartSuffix));
        if (c.targetIsFolder) {
            EXPECT_TRUE(QFileInfo(target).isDir());
            EXPECT_FALSE(QFile::exists(target + kUnverifiedSuffix));
        } else if (c.expected == InstallCheck::Verified) {
            EXPECT_EQ(readAll(target), kProgram);
            // The signature is kept beside the placed module, where startModuleIfVerified looks
            // for it later.
            EXPECT_EQ(readAll(target + kSignatureSuffix).size(), kSignatureBytes);
            EXPECT_TRUE(QFileInfo(target).isExecutable());
            EXPECT_FALSE(QFile::exists(target + kUnverifiedSuffix));
        } else {
            // On any refusal the real name stays free and no .sig is left there, so nothing
            // unverified can be started by that name.
            EXPECT_FALSE(QFile::exists(target));
            EXPECT_FALSE(QFile::exists(target + kSignatureSuffix));
            EXPECT_EQ(readAll(target + kUnverifiedSuffix), kProgram);
        }
    }
}

// A signature answer longer than a signature is refused as it arrives (never read whole):
// the download is set aside unverified.
TEST_F(InstallTest, OversizedSignatureAnswerIsRefused)
{
    serve(QStringLiteral("print.exe"), kProgram, QStringLiteral("print.exe"));
    const QString sigPath = s_nginx->root() + QStringLiteral("/download/print.exe.sig");
    const QByteArray valid = readAll(sigPath);
    ASSERT_EQ(valid.size(), kSignatureBytes);
    // 8 MiB of extra bytes after a valid signature. The answer is refused for its length even
    // though it starts with the right signature.
    s_nginx->putFile(QStringLiteral("download/print.exe.sig"), valid + QByteArray(8 << 20, 'x'));
    QTemporaryDir folder;
    writeFile(folder.filePath(QStringLiteral("print.exe.part")), kProgram);
    auto client = createHttpClient();
    EXPECT_EQ(installVerified(*client, s_nginx->url(QStringLiteral("/download/print.exe")),
                              folder.path(), QStringLiteral("print.exe"), m_keys.publicHex(), true),
              InstallCheck::NoSignature);
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("print.exe"))));
    EXPECT_EQ(readAll(folder.filePath(QStringLiteral("print.exe.unverified"))), kProgram);
}

// The menu commands: a present module starts only with a valid signature beside it.
TEST_F(InstallTest, PresentModuleStartsOnlyWhenVerified)
{
    const QString name = QStringLiteral("SunloginClient.exe");
    const QString target = inFolder(name);
    FakeShellOpen shell;
    FakeDialogs dialogs;

    // With no file at the target the result is Absent, and the caller can run the installer
    // instead.
    EXPECT_EQ(startModuleIfVerified(shell, dialogs, m_dir.path(), name, m_keys.publicHex()),
              ModuleStart::Absent);

    writeFile(target, kProgram);
    // The signature is made under the module's own name and written beside it, as installVerified
    // leaves it.
    writeFile(target + kSignatureSuffix, *signFile(target, name, m_keys.secretKey));
    EXPECT_EQ(startModuleIfVerified(shell, dialogs, m_dir.path(), name, m_keys.publicHex()),
              ModuleStart::Started);
    // Started means the file went once through the shell interface and no dialog was shown.
    EXPECT_EQ(shell.opened, QStringList{target});
    EXPECT_TRUE(dialogs.shown.isEmpty());

    // Changed after it was installed: refused, set aside, the user told.
    writeFile(target, kProgram + "rm -rf ~\n");
    // Bytes appended after signing no longer match the signature.
    EXPECT_EQ(startModuleIfVerified(shell, dialogs, m_dir.path(), name, m_keys.publicHex()),
              ModuleStart::Refused);
    EXPECT_EQ(shell.opened.size(), 1);
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_EQ(dialogs.shown[0].kind, FakeDialogs::Shown::Error);
    // The error text names the module and the .unverified copy it was moved to.
    EXPECT_EQ(dialogs.shown[0].text,
              QStringLiteral("模块 SunloginClient.exe 未通过签名验证，未启动。"
                             "文件已另存为 SunloginClient.exe.unverified。"));
    // The module is moved aside, not deleted, which is why the next call reports Absent.
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_TRUE(QFile::exists(target + kUnverifiedSuffix));
    // Now absent: the next command runs the installer.
    EXPECT_EQ(startModuleIfVerified(shell, dialogs, m_dir.path(), name, m_keys.publicHex()),
              ModuleStart::Absent);

    // Present without any signature (e.g. copied there by hand).
    writeFile(target, kProgram);
    // Refused even though these are the bytes signed earlier, and the shell is not called again.
    EXPECT_EQ(startModuleIfVerified(shell, dialogs, m_dir.path(), name, m_keys.publicHex()),
              ModuleStart::Refused);
    EXPECT_EQ(shell.opened.size(), 1);
}

} // namespace
