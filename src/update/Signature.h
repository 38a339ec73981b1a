#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace shopshell {

// Detached Ed25519 signatures of downloaded files.
//
// A file is signed as a stream (Ed25519ph, libsodium's crypto_sign_init/update/final) over
//     "ShopShell signed file v1\n" + <file name> + "\n" + <file bytes>
// so a signature vouches for the bytes under one name only: a signed "print.exe" served as
// "SunloginClient.exe" does not verify. The signature is the 64 raw bytes libsodium makes,
// served beside the file as <file name> + ".sig" and kept beside an installed module under
// the same name. Files are read in pieces; a file of any size never sits in memory whole.

inline constexpr int kPublicKeyBytes = 32;
inline constexpr int kSecretKeyBytes = 64;
inline constexpr int kSignatureBytes = 64;

// The maker's public key as 64 hexadecimal digits: [UPDATE] PUBKEY of set.ini, or the
// built-in default when the key is missing or empty.
QString builtInUpdatePublicKeyHex();
QString readUpdatePublicKeyHex(const QString& iniFile);

// 32 key bytes from 64 hexadecimal digits (blanks around ignored); nullopt otherwise.
std::optional<QByteArray> parsePublicKeyHex(const QString& hex);

// True when `signature` is a valid signature of the file at `path` under `signedName` by
// `publicKey`. False for a missing or unreadable file, a signature or key of the wrong size.
bool verifyFileSignature(const QString& path, const QString& signedName,
                         const QByteArray& signature, const QByteArray& publicKey);

// The same check for the file open at descriptor `fd`, read from its first byte with
// positioned reads (the descriptor's offset is left alone). What is started after this
// check is started from the same descriptor (VerifiedFile).
bool verifyDescriptorSignature(int fd, const QString& signedName, const QByteArray& signature,
                               const QByteArray& publicKey);

// The same check for bytes held in memory (a small file such as the version file).
bool verifyDataSignature(const QByteArray& data, const QString& signedName,
                         const QByteArray& signature, const QByteArray& publicKey);

// Signs the file at `path` under `signedName` (the signing tool). nullopt when the file cannot
// be read or the key is not kSecretKeyBytes long.
std::optional<QByteArray> signFile(const QString& path, const QString& signedName,
                                   const QByteArray& secretKey);

// A new key pair (public kPublicKeyBytes, secret kSecretKeyBytes).
void generateSigningKeyPair(QByteArray& publicKey, QByteArray& secretKey);

} // namespace shopshell
