#pragma once

#include <QByteArray>
#include <QString>

namespace shopshell {

// Whether a settings key holds a secret: the scrambled caption and addresses and their key
// ([SYSTEM] SSK, UPP, UPP2, SKEY), the card password ([ICSET] IC_ICPWD), and in any
// section a key whose name speaks of a password, token or secret.
bool isSecretSetting(const QString& section, const QString& key);

// A settings file (any of the encodings the settings layer reads) as UTF-8 text with every
// secret value replaced by "***"; every other line as it was. Empty values stay empty.
QByteArray redactedSettings(const QByteArray& fileBytes);

// The text of a settings file as the settings layer reads it (byte-order marks for UTF-16
// and UTF-8, UTF-8, else the ANSI code page).
QString decodeSettingsText(const QByteArray& bytes);

} // namespace shopshell
