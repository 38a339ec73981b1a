/*
 * Starts finger_server.py under python3 as a loopback backend and drives it through JSON control
 * requests. The constructor blocks until the script's first stdout line, "PORT n", gives the base
 * URL. It throws std::runtime_error if the process does not start, sends no line within 10 s per
 * wait, or sends another first line. set, generate and clearRequests post compact JSON and throw
 * on any status but 200. requests() reads back what the backend recorded, and the destructor kills
 * the process.
 */
#pragma once

#include "common/Http.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <memory>
#include <stdexcept>

namespace shopshell::test {

// The loopback backend of finger_server.py, started for one test or benchmark and stopped
// with this object.
class FingerServer
{
public:
    explicit FingerServer(const QString& script)
    {
        m_process.setProgram(QStringLiteral("python3"));
        m_process.setArguments({script});
        // Only stderr is forwarded, so the script's errors reach the test output while stdout
        // stays readable for the port line.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            throw std::runtime_error("finger_server.py did not start");
        // A read may deliver part of a line, so this waits again until a whole line is buffered,
        // each wait up to 10 s.
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000))
                throw std::runtime_error("finger_server.py gave no port");
        }
        const QByteArray line = m_process.readLine().trimmed();
        if (!line.startsWith("PORT "))
            throw std::runtime_error("finger_server.py: unexpected first line");
        m_base = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(line.mid(5));
        m_http = createHttpClient();
    }
    ~FingerServer()
    {
        m_process.closeWriteChannel();
        // The process is killed rather than asked to exit; the wait then reaps it for up to 5 s.
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    const QString& base() const { return m_base; }

    void set(const QJsonObject& state) { post(QStringLiteral("/control/set"), state); }
    void generate(int count, int size, int firstUser = 1, int firstVersion = 1)
    {
        post(QStringLiteral("/control/generate"),
             QJsonObject{{QStringLiteral("count"), count},
                         {QStringLiteral("size"), size},
                         {QStringLiteral("first_user"), firstUser},
                         {QStringLiteral("first_version"), firstVersion}});
    }
    void clearRequests() { post(QStringLiteral("/control/clear"), {}); }
    QJsonArray requests()
    {
        // The status is not checked here. An unreadable or non-array body yields an empty array.
        const HttpResponse r = m_http->get(m_base + QStringLiteral("/control/requests"));
        return QJsonDocument::fromJson(r.body).array();
    }

private:
    void post(const QString& path, const QJsonObject& body)
    {
        const HttpResponse r =
            m_http->postJson(m_base + path, QJsonDocument(body).toJson(QJsonDocument::Compact));
        if (r.status != 200)
            throw std::runtime_error("finger_server.py control request failed");
    }

    QProcess m_process;
    QString m_base;
    std::unique_ptr<IHttpClient> m_http;
};

} // namespace shopshell::test
