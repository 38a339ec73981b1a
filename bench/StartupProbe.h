#pragma once

// What the start-up benchmarks measure with: the demo backend's load beacon (the first load
// end of a page reaches the server) and the memory (PSS) of a process tree.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <utility>
#include <vector>

namespace startup_probe {

// Proportional set size of a process in kB (0 when it is gone or unreadable).
inline qint64 pssKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// The process and all its descendants.
inline std::vector<qint64> tree(qint64 root)
{
    std::vector<qint64> out{root};
    std::vector<std::pair<qint64, qint64>> parents; // pid, ppid
    for (const QString& e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = e.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        parents.emplace_back(pid, fields.value(1).toLongLong());
    }
    for (size_t i = 0; i < out.size(); ++i) {
        for (const auto& [pid, ppid] : parents) {
            if (ppid == out[i])
                out.push_back(pid);
        }
    }
    return out;
}

inline double treeMb(qint64 root)
{
    qint64 kb = 0;
    for (qint64 pid : tree(root))
        kb += pssKb(pid);
    return double(kb) / 1024.0;
}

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

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace startup_probe
