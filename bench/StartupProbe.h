#pragma once

// What the start-up benchmarks measure with: the demo backend's load beacon (the first load
// end of a page reaches the server); the memory comes from ProcessMemory.h.

#include "ProcessMemory.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace shopshell::bench {

// demo/server.py on free ports; tells when a page's load beacon arrives.
class DemoServer
{
public:
    bool start(const QString& script)
    {
        m_process.setProgram(QStringLiteral("python3"));
        m_process.setArguments({script, QStringLiteral("--stdin"), QStringLiteral("--verbose")});
        m_process.start();
        if (!m_process.waitForStarted(10000) || !m_process.waitForReadyRead(10000))
            return false;
        const QStringList parts = QString::fromUtf8(m_process.readLine()).trimmed().split(u' ');
        if (parts.size() < 4 || parts[0] != QStringLiteral("PORTS"))
            return false;
        web1 = QStringLiteral("http://127.0.0.1:") + parts[1].section(u'=', 1) + u'/';
        web2 = QStringLiteral("http://127.0.0.1:") + parts[2].section(u'=', 1) + u'/';
        return true;
    }
    ~DemoServer()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }
    void forget()
    {
        m_process.readAllStandardError();
        m_pending.clear();
    }
    // Waits for the next load beacon; false after `timeoutMs` or when `alive` says the
    // measured program has ended.
    template <typename Alive> bool waitForLoaded(int timeoutMs, Alive alive)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            m_pending += m_process.readAllStandardError();
            if (m_pending.contains("POST /loaded")) {
                m_pending.clear();
                return true;
            }
            if (!alive())
                return false;
            m_process.waitForReadyRead(20);
        }
        return false;
    }

    QString web1;
    QString web2;

private:
    QProcess m_process;
    QByteArray m_pending;
};

} // namespace shopshell::bench
