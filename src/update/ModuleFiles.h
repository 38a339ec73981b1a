#pragma once

#include "common/Dialogs.h"
#include "common/Http.h"
#include "update/ShellOpen.h"

#include <QString>

namespace shopshell {

// Suffixes of the files a download leaves beside its target.
inline const QString kPartSuffix = QStringLiteral(".part");             // still arriving
inline const QString kUnverifiedSuffix = QStringLiteral(".unverified"); // kept aside, never run
inline const QString kSignatureSuffix = QStringLiteral(".sig");         // signature beside a file

// Messages of the signature checks.
QString moduleUnverifiedMessage(const QString& fileName);
QString packageUnverifiedMessage();
QString badPublicKeyMessage();
QString fileNotSavedMessage(const QString& fileName);

QString versionUnverifiedMessage();
QString updaterUnverifiedMessage();

// File names of the online update.
inline const QString kVersionFileName = QStringLiteral("xver.txt");
inline const QString kPackageFileName = QStringLiteral("update-xhz.zip");
inline const QString kUpdaterFileName = QStringLiteral("QUpdate.exe");

// The name the update package is signed under: "update-xhz.zip@<version>". The package's
// signature thus vouches for the version it is, and a package made for an older version
// does not verify as a newer one (no rollback through a replayed package).
QString packageSignedName(int version);

enum class InstallCheck
{
    Verified,     // <name> is in place (replacing an older one), its signature beside it
    NoSignature,  // the server has no valid "<url>.sig"
    BadSignature, // the signature does not match the file
    BadKey,       // the configured public key is not 64 hexadecimal digits
    FileError,    // the finished file could not be renamed into place
};

// After a complete transfer into <folder>/<name>.part: fetches "<url>.sig" with `client`
// (redirects followed) and checks it against `publicKeyHex` under <name>, reading the .part
// through one open descriptor. Verified: the .part becomes <name> and, with
// `keepSignature`, the signature is stored as <name>.sig (what a later start checks again);
// a program (a file starting with "#!" or an ELF header) is made executable; `installed`
// (when given) receives the verified file, still open, for starting exactly those bytes.
// Anything else: the .part is kept aside as <name>.unverified, replacing an older one;
// <name> itself is left as it was. `signedName` is the name the signature must be made
// under (empty: <name>).
InstallCheck installVerified(IHttpClient& client, const QString& url, const QString& folder,
                             const QString& fileName, const QString& publicKeyHex,
                             bool keepSignature, const QString& signedName = {},
                             VerifiedFile* installed = nullptr);

// <folder>/<fileName>, open, when it is there and <fileName>.sig beside it verifies under
// <fileName> against `publicKeyHex` through that open descriptor; an invalid file otherwise.
// Nothing is moved or started.
VerifiedFile openVerifiedFile(const QString& folder, const QString& fileName,
                              const QString& publicKeyHex);

// What a menu command found in the data folder.
enum class ModuleStart
{
    Started, // present and verified: handed to the shell's "open"
    Refused, // present but not verified: not started, the user was told, the file set aside
    Absent,  // no such file: the installer is the next step
};

// Starts <folder>/<fileName> when it is there and <fileName>.sig beside it verifies against
// `publicKeyHex`: the bytes checked through one open descriptor are the bytes started. A
// present file that does not verify is renamed to <fileName>.unverified (its .sig removed)
// and the user sees moduleUnverifiedMessage.
ModuleStart startModuleIfVerified(IShellOpen& shell, IDialogs& dialogs, const QString& folder,
                                  const QString& fileName, const QString& publicKeyHex);

// Strictly a decimal integer (optional sign, digits, nothing else; within 32 bits).
bool parseVersionNumber(const QByteArray& text, int& value);

} // namespace shopshell
