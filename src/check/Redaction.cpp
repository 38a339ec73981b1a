/*
 * Decides which settings keys hold secrets, turns settings bytes into text and rewrites settings
 * files with those values blanked. redactedSettings decodes through decodeSettingsText, tracks the
 * section from its headers and asks isSecretSetting for each key.
 */
#include "Redaction.h"

#include "common/TextHelpers.h"

#include <QStringDecoder>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace shopshell {

bool isSecretSetting(const QString& section, const QString& key)
{
    // Case and surrounding spaces are ignored: " system " matches SYSTEM.
    const QString s = section.trimmed().toUpper();
    const QString k = key.trimmed().toUpper();
    if (s == u"SYSTEM"_s && (k == u"SSK"_s || k == u"UPP"_s || k == u"UPP2"_s || k == u"SKEY"_s))
        return true;
    if (s == u"ICSET"_s && k == u"IC_ICPWD"_s)
        return true;
    // Substring match: a key such as "DBPASSWORD" counts because it contains PASS.
    for (const QString& word : {u"PWD"_s, u"PASS"_s, u"TOKEN"_s, u"SECRET"_s, u"PSC"_s})
        if (k.contains(word))
            return true;
    return false;
}

QString decodeSettingsText(const QByteArray& bytes)
{
    if (bytes.startsWith("\xFF\xFE")) {
        QStringDecoder decoder(QStringConverter::Utf16LE);
        return decoder(bytes.mid(2));
    }
    if (bytes.startsWith("\xFE\xFF")) {
        QStringDecoder decoder(QStringConverter::Utf16BE);
        return decoder(bytes.mid(2));
    }
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes.mid(3));
    // Stateless, so any invalid UTF-8 sets hasError and the bytes go to the ANSI fallback.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = utf8(bytes);
    if (!utf8.hasError())
        return text;
    return fromAnsi(bytes);
}

QByteArray redactedSettings(const QByteArray& fileBytes)
{
    const QString text = decodeSettingsText(fileBytes);
    QStringList lines = text.split(u'\n');
    QString section;
    for (QString& line : lines) {
        // The \r is set aside and put back, so CRLF lines keep their endings.
        const bool cr = line.endsWith(u'\r');
        const QString body = cr ? line.chopped(1) : line;
        const QString trimmed = body.trimmed();
        if (trimmed.startsWith(u'[')) {
            const qsizetype end = trimmed.indexOf(u']');
            // A header with no ']' takes the rest of the line as its name.
            section = trimmed.mid(1, end < 0 ? -1 : end - 1);
            continue;
        }
        if (trimmed.startsWith(u';'))
            continue;
        const qsizetype eq = body.indexOf(u'=');
        if (eq < 0)
            continue;
        // The key is kept untrimmed and written back as it was: "PWD = x" becomes "PWD =***".
        const QString key = body.left(eq);
        if (!isSecretSetting(section, key) || body.mid(eq + 1).trimmed().isEmpty())
            continue;
        line = key + u"=***"_s + (cr ? u"\r"_s : QString());
    }
    // The result is always UTF-8 without a byte-order mark, whatever the input was.
    return lines.join(u'\n').toUtf8();
}

} // namespace shopshell
