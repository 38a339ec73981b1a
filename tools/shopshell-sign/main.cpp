// shopshell-sign: key pairs and detached signatures for the files of the download server.
//
//   shopshell-sign keygen PUBLIC_HEX_FILE SECRET_HEX_FILE   (new files only; the secret
//                                                          one readable by its owner only)
//   shopshell-sign sign SECRET_HEX_FILE FILE [NAME]    writes FILE.sig (signed under NAME,
//                                                      default: FILE's own name)
//   shopshell-sign verify PUBLIC_HEX FILE [NAME]       checks FILE against FILE.sig
//
// Keys are stored as hexadecimal text (public: 64 digits, secret: 128 digits).
#include "update/Signature.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

using namespace shopshell;

namespace {

int usage()
{
    std::fputs("usage: shopshell-sign keygen PUBLIC_HEX_FILE SECRET_HEX_FILE\n"
               "       shopshell-sign sign SECRET_HEX_FILE FILE [NAME]\n"
               "       shopshell-sign verify PUBLIC_HEX FILE [NAME]\n",
               stderr);
    return 2;
}

// Creates a new file readable by its owner only; refuses (false) when the file exists, so
// a key is never overwritten by mistake and never readable by others, not even for a
// moment.
bool createPrivateFile(const QString& path, const QByteArray& data)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(name.constData());
            return false;
        }
        done += n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(name.constData());
        return false;
    }
    return true;
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(data) == data.size() && file.flush();
}

int fail(const QString& text)
{
    std::fprintf(stderr, "shopshell-sign: %s\n", text.toLocal8Bit().constData());
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2)
        return usage();
    const QString command = QString::fromLocal8Bit(argv[1]);
    if (command == QLatin1String("keygen") && argc == 4) {
        const QString publicFile = QString::fromLocal8Bit(argv[2]);
        const QString secretFile = QString::fromLocal8Bit(argv[3]);
        for (const QString& file : {publicFile, secretFile}) {
            if (QFileInfo(file).exists() || QFileInfo(file).isSymLink())
                return fail(file + QStringLiteral(" exists; an existing key is never replaced"));
        }
        QByteArray publicKey;
        QByteArray secretKey;
        generateSigningKeyPair(publicKey, secretKey);
        // The secret half: owner only (0600), created anew.
        if (!createPrivateFile(secretFile, secretKey.toHex() + '\n'))
            return fail(QStringLiteral("cannot create the secret key file ") + secretFile);
        if (!createPrivateFile(publicFile, publicKey.toHex() + '\n')) {
            QFile::remove(secretFile);
            return fail(QStringLiteral("cannot create the public key file ") + publicFile);
        }
        QFile::setPermissions(publicFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ReadGroup | QFileDevice::ReadOther);
        return 0;
    }
    if ((command == QLatin1String("sign") || command == QLatin1String("verify")) &&
        (argc == 4 || argc == 5)) {
        const QString file = QString::fromLocal8Bit(argv[3]);
        const QString name =
            argc == 5 ? QString::fromLocal8Bit(argv[4]) : QFileInfo(file).fileName();
        if (command == QLatin1String("sign")) {
            QFile keyFile(QString::fromLocal8Bit(argv[2]));
            if (!keyFile.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("cannot read the secret key file"));
            const QByteArray secret = QByteArray::fromHex(keyFile.readAll().trimmed());
            const auto signature = signFile(file, name, secret);
            if (!signature)
                return fail(QStringLiteral("cannot sign (file unreadable or key malformed)"));
            if (!writeFile(file + QStringLiteral(".sig"), *signature))
                return fail(QStringLiteral("cannot write the signature"));
            return 0;
        }
        const auto key = parsePublicKeyHex(QString::fromLocal8Bit(argv[2]));
        if (!key)
            return fail(QStringLiteral("the public key must be 64 hexadecimal digits"));
        QFile sigFile(file + QStringLiteral(".sig"));
        const QByteArray signature =
            sigFile.open(QIODevice::ReadOnly) ? sigFile.readAll() : QByteArray();
        if (!verifyFileSignature(file, name, signature, *key))
            return fail(QStringLiteral("signature does not verify"));
        std::puts("ok");
        return 0;
    }
    return usage();
}
