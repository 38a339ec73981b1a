#pragma once

// How the benchmarks measure memory: the proportional set size (PSS) of a process tree, read
// from /proc, with its two parts: the tree's own memory (anonymous memory and the shared
// memory between its processes) and its share of the mapped files (the program and its
// libraries). A file page is shared among all processes that map it, also those outside the
// tree, so the file part moves when other programs on the machine that use the same
// libraries start or end; the anonymous part is what the tree itself allocates. The tree's
// memory "alone" counts its own memory and each page of a mapped file it uses once, as if no
// other program shared them: a figure that other programs on the machine do not move.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace shopshell::bench {

struct Memory
{
    double pssMb = 0;  // all of it
    double anonMb = 0; // anonymous and shared memory (Pss_Anon + Pss_Shmem)
    double fileMb = 0; // mapped files (Pss_File)
    // Own memory plus every resident page of a mapped file once (treeMemory only; 0 when
    // the page frames cannot be read, which needs root).
    double aloneMb = 0;

    Memory& operator+=(const Memory& other)
    {
        pssMb += other.pssMb;
        anonMb += other.anonMb;
        fileMb += other.fileMb;
        aloneMb += other.aloneMb;
        return *this;
    }
};

// One process's memory (zero when it is gone or unreadable).
inline Memory processMemory(qint64 pid)
{
    Memory m;
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return m;
    const auto mb = [](const QByteArray& line) {
        return double(line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toLongLong()) /
               1024.0;
    };
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("Pss:"))
            m.pssMb = mb(line);
        else if (line.startsWith("Pss_Anon:") || line.startsWith("Pss_Shmem:"))
            m.anonMb += mb(line);
        else if (line.startsWith("Pss_File:"))
            m.fileMb = mb(line);
    }
    return m;
}

// The process and all its descendants.
inline std::vector<qint64> processTree(qint64 root)
{
    std::vector<qint64> out{root};
    std::vector<std::pair<qint64, qint64>> parents; // pid, ppid
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& e : entries) {
        bool ok = false;
        const qint64 pid = e.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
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

// The page frames of the files (not shared memory) that a process maps and has in memory,
// added to `frames`; false when they cannot be read (no frame numbers without root). A
// process that is gone adds nothing.
inline bool addFileFrames(qint64 pid, std::unordered_set<std::uint64_t>& frames)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    const int pagemap =
        ::open(QStringLiteral("/proc/%1/pagemap").arg(pid).toLocal8Bit().constData(), O_RDONLY);
    if (pagemap < 0 || !maps.open(QIODevice::ReadOnly)) {
        if (pagemap >= 0)
            ::close(pagemap);
        return true;
    }
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    bool framesSeen = false;
    std::vector<std::uint64_t> entries;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        // start-end perms offset dev inode path
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[4] == "0" || !fields[5].startsWith('/') ||
            fields[5].startsWith("/memfd:") || fields[5].startsWith("/dev/shm/") ||
            fields[5].startsWith("/SYSV"))
            continue;
        const QList<QByteArray> range = fields[0].split('-');
        const std::uint64_t start = range.value(0).toULongLong(nullptr, 16) / pageSize;
        const std::uint64_t end = range.value(1).toULongLong(nullptr, 16) / pageSize;
        if (end <= start)
            continue;
        entries.resize(end - start);
        const ssize_t bytes =
            ::pread(pagemap, entries.data(), entries.size() * 8, off_t(start * 8));
        for (ssize_t i = 0; i < bytes / 8; ++i) {
            const std::uint64_t e = entries[size_t(i)];
            const std::uint64_t frame = e & ((std::uint64_t(1) << 55) - 1);
            if ((e >> 63) & 1) { // present
                if (frame != 0) {
                    frames.insert(frame);
                    framesSeen = true;
                }
            }
        }
    }
    ::close(pagemap);
    return framesSeen;
}

inline Memory treeMemory(qint64 root)
{
    Memory sum;
    std::unordered_set<std::uint64_t> frames;
    bool framesRead = true;
    for (qint64 pid : processTree(root)) {
        sum += processMemory(pid);
        framesRead = addFileFrames(pid, frames) && framesRead;
    }
    if (framesRead)
        sum.aloneMb = sum.anonMb +
                      double(frames.size()) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    return sum;
}

// The tree's PSS in MB.
inline double treeMb(qint64 root)
{
    return treeMemory(root).pssMb;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace shopshell::bench
