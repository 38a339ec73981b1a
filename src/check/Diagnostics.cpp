/*
 * Builds the diagnostics zip. writeDiagnosticsZip opens a ZipWriter, collects the secret values of
 * the settings files once, then adds the report as text and JSON, each support log and each
 * settings file, all passed through blanked. After the first failed add, ok stays false, so later
 * files are not read and finish is skipped. The error text always comes from the writer.
 */
#include "Diagnostics.h"

#include "Redaction.h"
#include "ZipWriter.h"
#include "common/Profile.h"
#include "common/SafeFile.h"
#include "common/SupportLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>

#include <optional>

using namespace Qt::StringLiterals;

namespace shopshell::check {

namespace {

// The bytes of a settings or log file: a regular file only, never read through a link or
// waited on as a FIFO; nothing when it is missing or refused.
std::optional<QByteArray> readOwnFile(const QString& path)
{
    // A FileAccessError from safefile::read becomes nullopt, so callers skip the file instead of
    // failing the whole zip.
    try {
        return safefile::read(path);
    } catch (const FileAccessError&) {
        return std::nullopt;
    }
}

// The secret values of the settings files, to be blanked in every file of the zip.
QStringList secretValues(const QStringList& settingsFiles)
{
    QStringList values;
    for (const QString& file : settingsFiles) {
        const std::optional<QByteArray> bytes = readOwnFile(file);
        if (!bytes)
            continue;
        QString section;
        // Lines are trimmed, so a CRLF file's trailing \r goes too. A [section] header names the
        // section for the keys below it.
        for (const QString& raw : decodeSettingsText(*bytes).split(u'\n')) {
            const QString line = raw.trimmed();
            if (line.startsWith(u'[')) {
                // The text between the brackets: "[SYSTEM]" gives "SYSTEM".
                section = line.mid(1, line.indexOf(u']') - 1);
                continue;
            }
            const qsizetype eq = line.indexOf(u'=');
            // Skips lines with no '=', lines with an empty key (starting with '=') and ';'
            // comments.
            if (eq <= 0 || line.startsWith(u';'))
                continue;
            QString value = line.mid(eq + 1).trimmed();
            // A value quoted with matching quotes loses them: "abcd" in double quotes gives abcd.
            if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
                value.back() == value.front())
                value = value.mid(1, value.size() - 2);
            // Values under four characters are not collected, so a value like "1" does not blank
            // every "1" in the logs.
            if (value.size() >= 4 && isSecretSetting(section, line.left(eq)))
                values.append(value);
        }
    }
    return values;
}

// Every occurrence of each secret's UTF-8 bytes becomes "***", one secret after another in list
// order.
QByteArray blanked(const QByteArray& bytes, const QStringList& secrets)
{
    QByteArray out = bytes;
    for (const QString& secret : secrets)
        out.replace(secret.toUtf8(), "***");
    return out;
}

} // namespace

QString defaultZipPath()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // With no known download folder, the zip goes to the home folder.
    if (folder.isEmpty())
        folder = QDir::homePath();
    return folder + u"/shopshell-诊断-"_s +
           QDateTime::currentDateTime().toString(u"yyyyMMdd-HHmmss"_s) + u".zip"_s;
}

bool writeDiagnosticsZip(const QString& path, const Report& report, const Options& options,
                         QString* error)
{
    // The folder must exist before ZipWriter::open, which reaches it name by name.
    safefile::makeFolders(QFileInfo(path).absolutePath(), 0700);
    ZipWriter zip(path);
    if (!zip.open()) {
        if (error)
            *error = zip.error();
        return false;
    }
    const QStringList secrets = secretValues(options.settingsFiles);
    const QDateTime now = QDateTime::currentDateTime();
    bool ok =
        zip.add(u"report.txt"_s, blanked(reportText(report).toUtf8(), secrets), now) &&
        zip.add(u"report.json"_s,
                blanked(QJsonDocument(reportJson(report)).toJson(QJsonDocument::Indented), secrets),
                now);
    // Logs go under "logs/" by file name and keep their own modification time.
    for (const QString& log : supportlog::files(options.dataFolder)) {
        const std::optional<QByteArray> bytes = ok ? readOwnFile(log) : std::nullopt;
        if (bytes)
            ok = zip.add(u"logs/"_s + QFileInfo(log).fileName(), blanked(*bytes, secrets),
                         QFileInfo(log).lastModified());
    }
    // n numbers the settings files from 1, so two files with the same name stay apart:
    // settings/1-set.ini, settings/2-set.ini.
    int n = 0;
    for (const QString& file : options.settingsFiles) {
        ++n;
        const std::optional<QByteArray> bytes = ok ? readOwnFile(file) : std::nullopt;
        if (!bytes)
            continue;
        const QString name = u"settings/%1-%2"_s.arg(n).arg(QFileInfo(file).fileName());
        // The entry starts with a "; <path>" comment line. blanked runs after redactedSettings, so
        // secrets from other settings files are caught too.
        ok = zip.add(name,
                     blanked(u"; %1\n"_s.arg(file).toUtf8() + redactedSettings(*bytes), secrets),
                     QFileInfo(file).lastModified());
    }
    // When anything failed, finish is skipped and the ZipWriter destructor drops the unfinished
    // file.
    if (ok)
        ok = zip.finish();
    if (!ok && error)
        *error = zip.error();
    return ok;
}

} // namespace shopshell::check
