// shopshell-sign: key pairs and detached signatures for the files of the download server.
//
//   shopshell-sign keygen PUBLIC_HEX_FILE SECRET_HEX_FILE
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

#include <cstdio>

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
        QByteArray publicKey;
        QByteArray secretKey;
        generateSigningKeyPair(publicKey, secretKey);
        if (!writeFile(QString::fromLocal8Bit(argv[2]), publicKey.toHex() + '\n') ||
            !writeFile(QString::fromLocal8Bit(argv[3]), secretKey.toHex() + '\n'))
            return fail(QStringLiteral("cannot write the key files"));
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
