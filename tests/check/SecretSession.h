#pragma once

#include <QString>
#include <QStringList>

namespace shopshell::test {

// A counter session with known secrets, run against real parts: the page-function
// dispatch (VFinger with a session token, LoadIC giving a card number, GetFinger giving a
// template), the HTTP client against the loopback server (the token in the query, a header
// and the body; a failing request whose address carries it), card writes and reads on the
// simulated readers with a card password and a PSC, messages shown (the card-number box),
// and a settings file with the card password and scrambled values. The support log of
// `dataFolder` is open throughout.
struct SecretSession
{
    QString token = QStringLiteral("tok-7Qz9Xw2Lm4Rt8Kp1");
    QString cardPassword = QStringLiteral("A1B2C3D4E5F6");
    QString psc = QStringLiteral("4D3C2B");
    QString cardNumber = QStringLiteral("88771234");
    QString templateText = QStringLiteral("TPLv1-aGVsbG8tZmluZ2VycHJpbnQtdGVtcGxhdGU=");
    QString scrambledTitle;   // SSK as written to set.ini
    QString scrambledAddress; // UPP as written to set.ini

    // Every secret, as the texts that must never be found.
    QStringList secrets() const;
    // Writes set.ini into `dataFolder`, runs the session with the log open, closes the log.
    // False with the reason in `error` when a part could not run.
    bool run(const QString& dataFolder, QString* error);
};

} // namespace shopshell::test
