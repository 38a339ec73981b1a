#pragma once

#include <QElapsedTimer>
#include <QJsonArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <initializer_list>
#include <optional>
#include <string>

namespace shopshell::supportlog {

// The support log: what IT needs to see what went wrong at a counter, written to
// "logs/shopshell.log" in the data folder and rotated (the current file and four older
// ones, "shopshell.log.1" to "shopshell.log.4", each at most about 1 MB).
//
// It records names, roles, statuses and durations, never values: not a page function's
// arguments or answer, not a query string, a request or answer body or a header value,
// not the session token, a card password or PSC, a scrambled set.ini value, a fingerprint
// template, a photo or what a card holds. Every text passes `clean` on its way in:
// addresses are cut before their query, the secret values the log knows of are replaced
// by "***", and line breaks become " | " so each entry is one line.
//
// Until `open` is called (and after `close`) every call does nothing, so the core library,
// the tools and tests that do not open it write nothing. Every call may come from any
// thread.

inline constexpr qint64 kFileBytes = 1024 * 1024;
inline constexpr int kFiles = 5;
inline constexpr char kFileName[] = "shopshell.log";
// A longer entry is cut to this many characters.
inline constexpr int kLongestEntry = 4000;

// "<data folder>/logs".
QString folder(const QString& dataFolder);
// The log files present in the folder, newest first.
QStringList files(const QString& dataFolder);

// Why the log of `dataFolder` cannot be written: anything but a folder of this account
// (a link, a FIFO, a file) in the place of "logs", or anything but a regular file in the
// place of the current file. Empty when it can (also when neither exists yet).
QString problem(const QString& dataFolder);

// Starts writing to the log of `dataFolder` (creating "logs", mode 0700) and writes the
// start line. Learns the servers' roles from set.ini's HOSTS section, and the scrambled
// values and the card password of set.ini as secrets. Warnings of Qt and of the libraries
// that report through it (qWarning and above) are copied into the log from now on. False
// when the folder or file cannot be made or `problem` names one (the program runs on
// without a log; nothing is written through a link).
// `Lines::EntriesOnly` leaves out the start and end lines: for a few entries of another process of
// the program (the supervisor) written while the program itself is not running.
enum class Lines
{
    StartAndEnd,
    EntriesOnly
};
bool open(const QString& dataFolder, const QString& settingsFile, Lines lines = Lines::StartAndEnd);
// Writes the end line (when the log was opened with it) and stops writing.
void close();
bool isOpen();

// The log open for the life of this object (the program's run).
class Session
{
public:
    Session(const QString& dataFolder, const QString& settingsFile)
    {
        open(dataFolder, settingsFile);
    }
    ~Session() { close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// Server roles by origin ("API", "IMG", ...), replacing those learnt from set.ini.
void setRoles(const QList<QPair<QString, QString>>& originRoles);
// The role of the server of `url` ("other" when none matches).
QString roleOf(const QString& url);

// A value that must never appear in the log: from now on it is written as "***". Values
// shorter than four characters are not taken (they would blank out ordinary words). The
// most recent 256 are kept; a session token is kept for the whole session, as are the
// secrets of set.ini. A secret of the whole session learnt before the log opens (the token
// of the command line) is kept for it; `close` forgets them all.
enum class SecretLife
{
    Recent,
    Session
};
void addSecret(const QString& value, SecretLife life = SecretLife::Recent);

// The session token of the command line as takeTokenFromCommandLine() takes it (the
// argument memory wiped), known as a secret of the whole session from this moment.
std::string takeSessionToken(int argc, char** argv);

// `text` as the log writes it (see above).
QString clean(const QString& text);
// Every http(s) or file address in `text` cut before its query or fragment, without the
// user and password part.
QString cutAddresses(const QString& text);

// One entry: "<local time> <category> <text>".
void write(const QString& category, const QString& text);

// A backend request that has ended: its role, method, host and path, status (0: none
// arrived), time, and for a failure the library's text.
void request(const QString& method, const QString& url, long status, qint64 ms,
             const QString& error = {});
// A message box shown to the user ("info", "error", "question") with its caption.
void message(const QString& kind, const QString& caption, const QString& text);
// An error with its text (the library's English where there is one) and where it arose.
void error(const QString& where, const QString& text);
// The engine could not load a page of the main frame (the address cut before its query).
void pageLoadFailed(const QUrl& url, int errorCode, const QString& errorText);
// Something a device did or reported.
void device(const QString& text);
// A card operation ("read", "write") on a card type that ended with `code`: logs the type
// and the code; the card number and passwords it used are taken as secrets, never written.
// Gives `code`.
int cardOperation(const char* operation, int cardType, int code,
                  std::initializer_list<QString> secrets);

// A page function call from its start to its end: logs the name, the duration and the kind
// of result ("text", "empty", "undefined", or "error" with the error's text); remembers
// the session token a call hands over and a card number or template it returns as
// secrets, and never writes either.
class PageCall
{
public:
    PageCall(const QString& name, const QJsonArray& arguments);
    // Logs the call with its result and returns the result unchanged.
    std::optional<QString> done(std::optional<QString> result) const;
    void failed(const char* what) const;

private:
    QString m_name;
    QElapsedTimer m_timer;
};

} // namespace shopshell::supportlog
