// Installer's tool for set.ini: reads and writes single values the way the program does, and
// produces the scrambled form of the texts the program only decodes (SSK, UPP, UPP2).

#include "common/Profile.h"
#include "common/SafeFile.h"
#include "common/Settings.h"
#include "common/TextHelpers.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

constexpr int exitError = 1;
constexpr int exitUsage = 2;

const char usage[] =
    "usage:\n"
    "  shopshell-config get FILE SECTION KEY [DEFAULT]   print a value as the program reads it\n"
    "  shopshell-config set FILE SECTION KEY VALUE       write one value\n"
    "  shopshell-config copy FROM TO SECTION [KEY...]    copy the keys of a section (all\n"
    "                                                    when none is named) present in FROM\n"
    "  shopshell-config scramble [--ini FILE] TEXT       print the scrambled form of TEXT\n"
    "  shopshell-config unscramble [--ini FILE] HEX      print the clear text of HEX\n"
    "Scrambling uses the built-in key, or the key set in SKEY of section SYSTEM of the\n"
    "set.ini given with --ini.\n"
    "A FILE that is a link, a FIFO, a device or a folder is refused, never followed, and so\n"
    "is a link in one of its folders that root did not make. Root writes no FILE in a folder\n"
    "another account can write: the line to run as that account is printed instead.\n";

// Writes the text as UTF-8 bytes plus a newline straight to stdout, whatever the console locale.
void printLine(const QString& text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

// Prints the message to stderr and returns exitError, so a caller can end with `return fail(...)`.
int fail(const QString& message)
{
    std::fprintf(stderr, "shopshell-config: %s\n", message.toUtf8().constData());
    return exitError;
}

// The message comes first, then the whole usage text, and the result is exit status 2.
int usageError(const QString& message)
{
    std::fprintf(stderr, "shopshell-config: %s\n%s", message.toUtf8().constData(), usage);
    return exitUsage;
}

// Takes "--ini FILE" out of the arguments; the key it selects.
QByteArray takeKey(QStringList& args)
{
    // With no --ini, args stay as they are and the built-in key is used. Otherwise both "--ini"
    // and FILE are removed, so the caller's check for exactly one remaining text still works,
    // wherever --ini appears.
    const qsizetype at = args.indexOf(u"--ini"_s);
    if (at < 0) {
        return builtInScrambleKey();
    }
    if (at + 1 >= args.size()) {
        // Thrown when --ini is the last argument; run catches it and turns it into a usage error.
        throw std::invalid_argument("--ini needs a file");
    }
    const QString file = args[at + 1];
    args.remove(at, 2);
    return settingsScrambleKey(file);
}

// Root writes no file in a folder another account can write (its owner could swap names
// under it): the refusal, and the line that does the same as the folder's owner.
std::optional<int> refusedForRoot(const QStringList& args, const QString& file)
{
    // nullopt means the write may go ahead. An empty owner still refuses the write but prints no
    // runuser line, since there is no account to name.
    const QString folder = safefile::splitPath(file).first;
    const std::optional<QString> owner = safefile::foreignWriterOf(folder);
    if (!owner)
        return std::nullopt;
    fail(safefile::foreignFolderText(file, *owner));
    if (!owner->isEmpty())
        std::fprintf(
            stderr, "%s\n",
            safefile::runuserCommand(*owner, u"shopshell-config"_s, args).toUtf8().constData());
    return exitError;
}

int run(QStringList args)
{
    if (args.isEmpty()) {
        return usageError(u"no command given"_s);
    }
    // The full list, command included, is kept so that the printed runuser line repeats the same
    // call.
    const QStringList all = args;
    const QString command = args.takeFirst();
    // The check runs only when the argument count is valid, so a malformed call gets a usage error
    // first. For set the written FILE is checked, and for copy only TO (args[1]), never FROM.
    if ((command == u"set"_s && args.size() == 4) || (command == u"copy"_s && args.size() >= 3)) {
        if (const std::optional<int> refused =
                refusedForRoot(all, command == u"set"_s ? args[0] : args[1]))
            return *refused;
    }
    if (command == u"get"_s) {
        if (args.size() != 3 && args.size() != 4) {
            return usageError(u"get takes FILE SECTION KEY [DEFAULT]"_s);
        }
        // args.value(3) gives an empty string when no DEFAULT is given.
        printLine(profile::read(args[0], args[1], args[2], args.value(3)));
        return 0;
    }
    if (command == u"set"_s) {
        if (args.size() != 4) {
            return usageError(u"set takes FILE SECTION KEY VALUE"_s);
        }
        profile::write(args[0], args[1], args[2], args[3]);
        return 0;
    }
    if (command == u"copy"_s) {
        if (args.size() < 3) {
            return usageError(u"copy takes FROM TO SECTION [KEY...]"_s);
        }
        const QString from = args.takeFirst();
        const QString to = args.takeFirst();
        const QString section = args.takeFirst();
        // Only keys present in FROM are copied. Named keys missing from FROM are skipped without a
        // message. Names match case-insensitively and keep FROM's spelling: asking for "skey" when
        // FROM holds "SKEY" writes "SKEY".
        const QStringList present = profile::keys(from, section);
        std::vector<std::pair<QString, QString>> wanted;
        for (const QString& key : present) {
            if (args.isEmpty() || args.contains(key, Qt::CaseInsensitive))
                wanted.emplace_back(key, QString());
        }
        // Values are paired with wanted by position, so readMany's result must follow the order of
        // wanted. A shorter result leaves the remaining values empty.
        const QStringList values = profile::readMany(from, section, wanted);
        for (qsizetype i = 0; i < values.size(); ++i)
            wanted[size_t(i)].second = values[i];
        profile::writeMany(to, section, wanted);
        return 0;
    }
    if (command == u"scramble"_s || command == u"unscramble"_s) {
        QByteArray key;
        try {
            key = takeKey(args);
        } catch (const std::invalid_argument& e) {
            return usageError(QString::fromUtf8(e.what()));
        }
        if (args.size() != 1) {
            return usageError(command + u" takes one text"_s);
        }
        if (command == u"scramble"_s) {
            // A text that changes on its round trip through CP936 is refused, because its
            // scrambled form would not decode back to the same text.
            if (fromAnsi(toAnsi(args[0])) != args[0]) {
                return fail(u"the text has characters outside the ANSI code page (CP936)"_s);
            }
            printLine(ScrambleText(args[0], key));
        } else {
            printLine(UnscrambleText(args[0], key));
        }
        return 0;
    }
    return usageError(u"unknown command '"_s + command + u'\'');
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    try {
        // Any std::exception raised while running a command ends with its message and exit status
        // 1.
        return run(args);
    } catch (const std::exception& e) {
        return fail(QString::fromUtf8(e.what()));
    }
}
