#include "ModuleFiles.h"

#include "common/SafeFile.h"
#include "update/Signature.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <limits>
#include <optional>
#include <utility>

namespace shopshell {
namespace {

QString pathIn(const QString& folder, const QString& name)
{
    return folder + QLatin1Char('/') + name;
}

// Moves `from` to `to`, replacing `to`. False when it cannot.
bool replaceFile(const QString& from, const QString& to)
{
    if (QFile::exists(to) && !QFile::remove(to))
        return false;
    return QFile::rename(from, to);
}

// A file the system can run by itself (a script with "#!" or an ELF program) gets its
// execute bits, through the descriptor it was verified from.
void markExecutableIfProgram(const VerifiedFile& file)
{
    if (file.kind() != VerifiedFile::Kind::Other)
        file.makeExecutable();
}

// The signature stored beside an installed file: its first kSignatureBytes + 1 bytes (a
// longer file does not verify). Read as a regular file only: a link or a FIFO in its place
// gives no signature (the module is then refused), never a wait.
QByteArray storedSignature(const QString& target)
{
    try {
        const std::optional<QByteArray> bytes = safefile::read(target + kSignatureSuffix);
        return bytes ? bytes->left(kSignatureBytes + 1) : QByteArray();
    } catch (const FileAccessError&) {
        return {};
    }
}

void setAside(const QString& path, const QString& asidePath)
{
    if (!replaceFile(path, asidePath))
        QFile::remove(path); // never leave it where it could pass for a finished file
}

} // namespace

QString moduleUnverifiedMessage(const QString& fileName)
{
    return QStringLiteral("模块 %1 未通过签名验证，未启动。文件已另存为 %1%2。")
        .arg(fileName, kUnverifiedSuffix);
}

QString packageUnverifiedMessage()
{
    return QStringLiteral("升级包未通过签名验证，未升级。");
}

QString badPublicKeyMessage()
{
    return QStringLiteral("签名公钥设置无效（set.ini [UPDATE] PUBKEY），无法验证下载的文件。");
}

QString versionUnverifiedMessage()
{
    return QStringLiteral("版本文件未通过签名验证，未升级。");
}

QString updaterUnverifiedMessage()
{
    return QStringLiteral("升级程序 %1 未通过签名验证，未升级。").arg(kUpdaterFileName);
}

QString packageSignedName(int version)
{
    return kPackageFileName + QLatin1Char('@') + QString::number(version);
}

QString fileNotSavedMessage(const QString& fileName)
{
    return QStringLiteral("文件 %1 无法保存到程序目录。").arg(fileName);
}

InstallCheck installVerified(IHttpClient& client, const QString& url, const QString& folder,
                             const QString& fileName, const QString& publicKeyHex,
                             bool keepSignature, const QString& signedName, VerifiedFile* installed)
{
    const QString target = pathIn(folder, fileName);
    const QString part = target + kPartSuffix;
    const QString aside = target + kUnverifiedSuffix;

    const auto key = parsePublicKeyHex(publicKeyHex);
    if (!key) {
        setAside(part, aside);
        return InstallCheck::BadKey;
    }
    QByteArray signature;
    try {
        // A signature is 64 bytes: a longer answer is refused as it arrives.
        HttpRequest request;
        request.url = url + kSignatureSuffix;
        request.maxBodyBytes = kSignatureBytes;
        const HttpResponse answer = client.send(request);
        if (answer.status >= 200 && answer.status <= 299)
            signature = answer.body;
    } catch (const HttpError&) {
        signature.clear();
    }
    if (signature.size() != kSignatureBytes) {
        setAside(part, aside);
        return InstallCheck::NoSignature;
    }
    // Checked through a descriptor that stays open: the bytes checked are the bytes kept,
    // and the ones started (the descriptor follows the file through the rename).
    VerifiedFile verified =
        VerifiedFile::open(part, signedName.isEmpty() ? fileName : signedName, signature, *key);
    if (!verified.isValid()) {
        setAside(part, aside);
        return InstallCheck::BadSignature;
    }
    if (!replaceFile(part, target)) {
        QFile::remove(part);
        return InstallCheck::FileError;
    }
    if (keepSignature) {
        // Without its signature beside it the module would be refused at the next start.
        // Written as a new file renamed into place: never through a link planted there.
        try {
            safefile::replace(target + kSignatureSuffix, signature, 0644);
        } catch (const FileAccessError&) {
            QFile::remove(target);
            QFile::remove(target + kSignatureSuffix);
            return InstallCheck::FileError;
        }
    }
    verified.renamed(target);
    markExecutableIfProgram(verified);
    if (installed)
        *installed = std::move(verified);
    return InstallCheck::Verified;
}

VerifiedFile openVerifiedFile(const QString& folder, const QString& fileName,
                              const QString& publicKeyHex)
{
    const QString target = pathIn(folder, fileName);
    const auto key = parsePublicKeyHex(publicKeyHex);
    if (!key)
        return {};
    return VerifiedFile::open(target, fileName, storedSignature(target), *key);
}

ModuleStart startModuleIfVerified(IShellOpen& shell, IDialogs& dialogs, const QString& folder,
                                  const QString& fileName, const QString& publicKeyHex)
{
    const QString target = pathIn(folder, fileName);
    if (!QFileInfo(target).isFile())
        return ModuleStart::Absent;

    const auto key = parsePublicKeyHex(publicKeyHex);
    if (!key) {
        dialogs.error(badPublicKeyMessage(), kCaptionInfo);
        return ModuleStart::Refused;
    }
    // Checked through one descriptor and started from it: never opened again by its path.
    const VerifiedFile verified =
        VerifiedFile::open(target, fileName, storedSignature(target), *key);
    if (!verified.isValid()) {
        setAside(target, target + kUnverifiedSuffix);
        QFile::remove(target + kSignatureSuffix);
        dialogs.error(moduleUnverifiedMessage(fileName), kCaptionInfo);
        return ModuleStart::Refused;
    }
    markExecutableIfProgram(verified);
    shell.open(verified);
    return ModuleStart::Started;
}

bool parseVersionNumber(const QByteArray& text, int& value)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return false;
    qint64 number = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
        if (number > qint64(std::numeric_limits<int>::max()) + 1)
            return false;
    }
    if (negative)
        number = -number;
    if (number > std::numeric_limits<int>::max() || number < std::numeric_limits<int>::min())
        return false;
    value = int(number);
    return true;
}

} // namespace shopshell
