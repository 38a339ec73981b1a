/*
 * Starts attendance_server.py as a child process on loopback and reads the ports and CA file it
 * announces on its first output line. After that it drives the script over plain http: reset, set,
 * clear and release post to its /control/ endpoints, and requests() reads back the requests the
 * script has logged. The constructor blocks until that line arrives or throws; every control post
 * throws unless the answer is 200. The destructor ends the process first, and the temporary TLS
 * folder goes only afterwards, because members are destroyed after the destructor body.
 */
#pragma once

#include "common/Http.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

namespace shopshell::test {

// The loopback backend of attendance_server.py (plain http and https with a throwaway CA),
// started for one test program and stopped with this object.
class AttendanceServer
{
public:
    explicit AttendanceServer(const QString& script)
    {
        if (!m_tlsDir.isValid())
            throw std::runtime_error("no temporary folder for the test CA");
        m_process.setProgram(QStringLiteral("python3"));
        // The script gets the temporary folder's path and writes its throwaway CA there.
        m_process.setArguments({script, QStringLiteral("--tls-dir"), m_tlsDir.path()});
        // The script's stderr goes to the test log, while stdout stays readable for the ports
        // line.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            throw std::runtime_error("attendance_server.py did not start");
        // A partial line is not enough, so it waits, up to 20 s per read, until a whole line is
        // buffered.
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(20000))
                throw std::runtime_error("attendance_server.py gave no ports");
        }
        const QString line = QString::fromUtf8(m_process.readLine().trimmed());
        const QStringList parts = line.split(QLatin1Char(' '));
        // Exactly four space-separated fields are required, the first being PORTS; section(..., 1)
        // keeps everything after the first '=', so a field like x=8080 gives 8080 and a CA path
        // containing '=' stays whole.
        if (parts.size() != 4 || parts[0] != QLatin1String("PORTS"))
            throw std::runtime_error("attendance_server.py: unexpected first line");
        m_http = QStringLiteral("http://127.0.0.1:") + parts[1].section(QLatin1Char('='), 1);
        m_https = QStringLiteral("https://127.0.0.1:") + parts[2].section(QLatin1Char('='), 1);
        m_caFile = parts[3].section(QLatin1Char('='), 1);
        // This one client, built without CA options, serves every control call, which all go over
        // plain http.
        m_client = createHttpClient();
    }
    ~AttendanceServer()
    {
        m_process.closeWriteChannel();
        // The process has 5 s to end after its standard input is closed; it is killed only if
        // still running.
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    const QString& http() const { return m_http; }
    const QString& https() const { return m_https; }
    const QString& caFile() const { return m_caFile; }

    void reset() { post(QStringLiteral("/control/reset"), {}); }
    void set(const QJsonObject& state) { post(QStringLiteral("/control/set"), state); }
    void clearRequests() { post(QStringLiteral("/control/clear"), {}); }
    // Lets the requests held by "gate" go on.
    void release() { post(QStringLiteral("/control/release"), {}); }
    // The requests so far, control requests left out.
    QJsonArray requests()
    {
        const HttpResponse r = m_client->get(m_http + QStringLiteral("/control/requests"));
        // An answer that is not a JSON array yields an empty array.
        return QJsonDocument::fromJson(r.body).array();
    }
    // The requests to one path.
    QJsonArray requests(const QString& path)
    {
        QJsonArray out;
        // The full log is fetched on each call and filtered on each entry's path field, keeping
        // the server's order.
        for (const auto& r : requests()) {
            if (r.toObject().value(QStringLiteral("path")).toString() == path)
                out.append(r);
        }
        return out;
    }

private:
    void post(const QString& path, const QJsonObject& body)
    {
        const HttpResponse r =
            m_client->postJson(m_http + path, QJsonDocument(body).toJson(QJsonDocument::Compact));
        // Any status but 200 throws, so a failed control call stops the program instead of leaving
        // the server in an earlier state.
        if (r.status != 200)
            throw std::runtime_error("attendance_server.py control request failed");
    }

    // Declared before m_process, so it is destroyed after it: the CA files outlive the script that
    // uses them.
    QTemporaryDir m_tlsDir;
    QProcess m_process;
    QString m_http;
    QString m_https;
    QString m_caFile;
    std::unique_ptr<IHttpClient> m_client;
};

} // namespace shopshell::test
