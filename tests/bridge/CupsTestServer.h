#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace shopshell::test {

// A CUPS scheduler of the test's own: cupsd run in the foreground as root with its
// configuration, spool and logs in a temporary folder, listening only on a local socket
// in that folder. `use()` points libcups of this process (every thread) at it.
class CupsTestServer
{
public:
    CupsTestServer();
    ~CupsTestServer();
    CupsTestServer(const CupsTestServer&) = delete;
    CupsTestServer& operator=(const CupsTestServer&) = delete;

    // Starts cupsd and waits until it answers. False with the reason in `error()`.
    bool start();
    const QString& error() const { return m_error; }
    QString socketPath() const;
    QString dir() const { return m_dir.path(); }
    // Makes this process's print client talk to this scheduler.
    void use() const;

    // A queue on Debian's cups-pdf backend whose PDFs land in `outputDir()` + "/" + name,
    // with cups-pdf's own driver or the one `ppd` describes.
    bool addPdfPrinter(const QString& name, const QString& ppd = QString());
    QString outputDir(const QString& name) const;
    // A raw queue (no driver) on a device such as "socket://127.0.0.1:9100".
    bool addRawPrinter(const QString& name, const QString& deviceUri);
    // A queue with the driver described by `ppd` on `deviceUri`; `options` go to lpadmin.
    bool addPrinter(const QString& name, const QString& deviceUri, const QString& ppd,
                    const QStringList& options = {});
    // A queue with the driver `ppd` on a device that keeps what the driver sends: one file
    // "job-<id>" per job in `outputDir()` + "/" + name.
    bool addCapturePrinter(const QString& name, const QString& ppd);
    // The device of the scheduler's own test backend: a printer that reports the state
    // reasons given (STATE: +reason lines) and ends each job with `exitCode` (4: the printer
    // stops).
    static QString stateDevice(const QStringList& reasons, int exitCode);
    bool setDefault(const QString& name);
    // Jobs of `queue` ("" every queue): all of them or only those not yet finished.
    int jobCount(const QString& queue, bool activeOnly) const;
    // The newest job of `queue`: its "job-name", "copies", "document-format" and "media".
    QMap<QString, QString> lastJob(const QString& queue) const;
    // Runs a CUPS client program against this scheduler; gives its standard output.
    QString client(const QString& program, const QStringList& arguments, bool* ok = nullptr);
    // The scheduler's error log, for failure messages.
    QString log() const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_cupsd;
    QStringList m_cupsPdfConfs;
    QString m_error;
};

} // namespace shopshell::test
