#pragma once

#include <QString>
#include <QStringList>

namespace shopshell::test {

// A counter session with known secrets, run against real parts. It starts as the program
// does: the token on the command line, the user's own card password in the user's settings
// file, and before any page function hands either over, the HTTP client against the loopback
// server (the token in the query, a header and the body; a failing request whose address
// carries it), messages naming both, card writes and reads on the simulated readers with
// the user's card password (read as the card window reads it) and a PSC. Then the
// page-function dispatch (VFinger with the token, LoadIC giving a card number, GetFinger
// giving a template). The shop's settings file holds its own card password and scrambled
// values. The support log of `dataFolder` is open throughout.
struct SecretSession
{
    QString token = QStringLiteral("tok-7Qz9Xw2Lm4Rt8Kp1");
    QString cardPassword = QStringLiteral("A1B2C3D4E5F6");     // the user's (user file)
    QString shopCardPassword = QStringLiteral("0F1E2D3C4B5A"); // the shop's (set.ini)
    QString psc = QStringLiteral("4D3C2B");
    QString cardNumber = QStringLiteral("88771234");
    QString templateText = QStringLiteral("TPLv1-aGVsbG8tZmluZ2VycHJpbnQtdGVtcGxhdGU=");
    QString scrambledTitle;   // SSK as written to set.ini
    QString scrambledAddress; // UPP as written to set.ini

    // Every secret, as the texts that must never be found.
    QStringList secrets() const;
    // Writes set.ini and the user's "user/set.ini" into `dataFolder`, runs the session with
    // the log open, closes the log.
    // False with the reason in `error` when a part could not run.
    bool run(const QString& dataFolder, QString* error);
};

} // namespace shopshell::test
