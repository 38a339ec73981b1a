/*
 * Builds one libsodium multi-part signing state for each check or signing, feeds it a name-bound
 * prefix and then the file's bytes in fixed-size pieces, and finishes with either verification or
 * signature creation. Files and in-memory data go through the QIODevice path (feed), while
 * descriptors go through a separate pread loop so the descriptor's offset stays untouched. Any
 * read failure ends in false or nullopt, never in a partial result. Key text is read from the
 * settings file, with the built-in key as the fallback, and parsed into raw bytes before use.
 */
#include "Signature.h"

#include "common/Profile.h"

#include <sodium.h>

#include <QBuffer>
#include <QFile>

#include <cerrno>
#include <stdexcept>

#include <unistd.h>

namespace shopshell {
namespace {

void ensureSodium()
{
    // sodium_init is safe to call more than once and from several threads.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

// For the name "print.exe" the prefix is the version line, then "print.exe", then a newline, so
// bytes signed under one name give a different stream under any other.
QByteArray prefixFor(const QString& signedName)
{
    return QByteArrayLiteral("ShopShell signed file v1\n") + signedName.toUtf8() + '\n';
}

// Feeds the prefix and the device's bytes into `state`; false when it cannot be read.
bool feed(crypto_sign_state& state, QIODevice& file, const QString& signedName)
{
    // The device is opened here, so callers hand over an unopened QFile or QBuffer; an open
    // failure, such as a missing file, counts as unreadable.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray prefix = prefixFor(signedName);
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(prefix.constData()),
                       size_t(prefix.size()));
    // One 64 KiB buffer is reused for every read, so a 1 MiB file takes 16 reads and never sits
    // whole in memory.
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), buffer.size());
        // A read error abandons the partly fed state; the caller reports false or nullopt, the
        // same as for a bad signature.
        if (got < 0)
            return false;
        if (got == 0)
            break;
        crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(buffer.constData()),
                           size_t(got));
    }
    return true;
}

bool feedFile(crypto_sign_state& state, const QString& path, const QString& signedName)
{
    QFile file(path);
    return feed(state, file, signedName);
}

} // namespace

QString builtInUpdatePublicKeyHex()
{
    // The maker's release key. Its secret half never leaves the maker's signing machine.
    return QStringLiteral("6dd7bb55a286375a95524cefa3990609b07ca081e4b40bd03c174e9799c30669");
}

QString readUpdatePublicKeyHex(const QString& iniFile)
{
    const QString value =
        profile::read(iniFile, QStringLiteral("UPDATE"), QStringLiteral("PUBKEY"), QString());
    // Only an empty or all-blank value falls back; any other value is returned untrimmed and
    // unchecked, and parsePublicKeyHex trims and validates it later.
    return value.trimmed().isEmpty() ? builtInUpdatePublicKeyHex() : value;
}

std::optional<QByteArray> parsePublicKeyHex(const QString& hex)
{
    const QByteArray text = hex.trimmed().toLatin1();
    // The length and digit checks come first because QByteArray::fromHex skips characters it
    // cannot read instead of failing.
    if (text.size() != 2 * kPublicKeyBytes)
        return std::nullopt;
    for (char c : text) {
        const bool digit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit)
            return std::nullopt;
    }
    return QByteArray::fromHex(text);
}

namespace {

// Verifies `signature` over the contents of `device` signed under `signedName`.
bool verifyDevice(QIODevice& device, const QString& signedName, const QByteArray& signature,
                  const QByteArray& publicKey)
{
    // Wrong sizes are refused before libsodium is touched, so the final call always gets exactly
    // 64 signature bytes and 32 key bytes.
    if (signature.size() != kSignatureBytes || publicKey.size() != kPublicKeyBytes)
        return false;
    ensureSodium();
    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!feed(state, device, signedName))
        return false;
    QByteArray sig = signature; // final_verify takes a non-const pointer
    return crypto_sign_final_verify(
               &state, reinterpret_cast<unsigned char*>(sig.data()),
               reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

} // namespace

bool verifyFileSignature(const QString& path, const QString& signedName,
                         const QByteArray& signature, const QByteArray& publicKey)
{
    QFile file(path);
    return verifyDevice(file, signedName, signature, publicKey);
}

// This repeats the prefix-and-stream logic with pread, so the caller's descriptor offset is never
// moved and the bytes checked are the ones later started from it.
bool verifyDescriptorSignature(int fd, const QString& signedName, const QByteArray& signature,
                               const QByteArray& publicKey)
{
    if (fd < 0 || signature.size() != kSignatureBytes || publicKey.size() != kPublicKeyBytes)
        return false;
    ensureSodium();
    crypto_sign_state state;
    crypto_sign_init(&state);
    const QByteArray prefix = prefixFor(signedName);
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(prefix.constData()),
                       size_t(prefix.size()));
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, buffer.data(), size_t(buffer.size()), offset);
        if (got < 0) {
            // An interrupted read is retried at the same offset; any other error ends the check as
            // false.
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(buffer.constData()),
                           size_t(got));
        // The offset advances by the bytes actually read, so short reads still cover the file, and
        // a zero-byte read marks its end.
        offset += got;
    }
    QByteArray sig = signature; // final_verify takes a non-const pointer
    return crypto_sign_final_verify(
               &state, reinterpret_cast<unsigned char*>(sig.data()),
               reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

bool verifyDataSignature(const QByteArray& data, const QString& signedName,
                         const QByteArray& signature, const QByteArray& publicKey)
{
    // QBuffer needs a modifiable array, so the caller's data is copied rather than cast.
    QByteArray copy = data;
    QBuffer buffer(&copy);
    return verifyDevice(buffer, signedName, signature, publicKey);
}

std::optional<QByteArray> signFile(const QString& path, const QString& signedName,
                                   const QByteArray& secretKey)
{
    if (secretKey.size() != kSecretKeyBytes)
        return std::nullopt;
    ensureSodium();
    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!feedFile(state, path, signedName))
        return std::nullopt;
    QByteArray signature(kSignatureBytes, '\0');
    // The buffer already holds kSignatureBytes, so the null length pointer loses nothing.
    crypto_sign_final_create(&state, reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(secretKey.constData()));
    return signature;
}

void generateSigningKeyPair(QByteArray& publicKey, QByteArray& secretKey)
{
    ensureSodium();
    // Both outputs are resized before libsodium writes into them, whatever their previous
    // contents.
    publicKey.resize(kPublicKeyBytes);
    secretKey.resize(kSecretKeyBytes);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                        reinterpret_cast<unsigned char*>(secretKey.data()));
}

} // namespace shopshell
