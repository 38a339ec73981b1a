#include "ZipWriter.h"

#include "common/SafeFile.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <zlib.h>

#ifndef _WIN32
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace shopshell {

namespace {

void le16(QByteArray& out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void le32(QByteArray& out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// Raw deflate (no zlib header), as zip's method 8 wants it. Empty on failure.
QByteArray deflateRaw(const QByteArray& data, bool* ok)
{
    z_stream z{};
    *ok = false;
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return {};
    QByteArray out;
    out.resize(qsizetype(deflateBound(&z, uLong(data.size()))));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const auto produced = qsizetype(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        return {};
    out.resize(produced);
    *ok = true;
    return out;
}

} // namespace

ZipWriter::ZipWriter(const QString& path) : m_path(path) {}

// The fields that the local header and the directory record give alike, from "version
// needed" to the name's length.
void ZipWriter::appendEntryFields(QByteArray& out, const Entry& e)
{
    le16(out, 20);      // version needed
    le16(out, 1 << 11); // names in UTF-8
    le16(out, e.method);
    le16(out, e.time);
    le16(out, e.date);
    le32(out, e.crc);
    le32(out, e.compressedSize);
    le32(out, e.size);
    le16(out, quint16(e.name.size()));
}

ZipWriter::~ZipWriter()
{
    if (m_file.isOpen())
        m_file.close();
#ifndef _WIN32
    if (!m_temp.isEmpty())
        ::unlinkat(m_dir, m_temp.constData(), 0); // never leave half an archive behind
    if (m_dir >= 0)
        ::close(m_dir);
#else
    if (!m_finished)
        m_file.remove();
#endif
}

#ifndef _WIN32
namespace {

QString reasonText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The target's folder reached name by name, and the refusal when the archive may not go
// there; the folder's descriptor in `dir` (to be closed by the caller) when it may.
QString openTarget(const QString& path, int* dir)
{
    const auto [folder, name] = safefile::splitPath(path);
    *dir = safefile::openFolder(folder);
    if (*dir < 0) {
        const int error = errno;
        const QString text =
            error == ELOOP ? QString(u"文件夹“"_s + folder +
                                     u"”的路径中有不是 root 建立的链接，为安全起见已拒绝写入。"_s)
                           : QString(u"无法打开文件夹“"_s + folder + u"”："_s + reasonText(error));
        errno = error; // for the caller: a folder still to be made is no refusal yet
        return text;
    }
    if (const std::optional<QString> owner = safefile::foreignWriter(*dir))
        return safefile::foreignFolderText(path, *owner);
    const QByteArray encoded = QFile::encodeName(name);
    if (encoded.isEmpty() || encoded == "." || encoded == "..")
        return safefile::notRegularText(path);
    struct stat st
    {
    };
    if (::fstatat(*dir, encoded.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        return safefile::notRegularText(path);
    return {};
}

} // namespace
#endif

QString ZipWriter::targetProblem(const QString& path)
{
#ifndef _WIN32
    int dir = -1;
    const QString problem = openTarget(path, &dir);
    if (dir < 0 && errno == ENOENT)
        return {}; // a folder still to be made (see writeDiagnosticsZip())
    if (dir >= 0)
        ::close(dir);
    return problem;
#else
    Q_UNUSED(path);
    return {};
#endif
}

bool ZipWriter::open()
{
#ifndef _WIN32
    m_error = openTarget(m_path, &m_dir);
    if (!m_error.isEmpty())
        return false;
    // The diagnostics hold the user's log and settings, which are the user's only: so is
    // the zip, from the open call on, until they choose to hand it over.
    const QByteArray name = QFile::encodeName(safefile::splitPath(m_path).second);
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        m_temp =
            '.' + name + ".tmp-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        fd = ::openat(m_dir, m_temp.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        m_error = reasonText(errno);
        m_temp.clear();
        return false;
    }
    if (!m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        m_error = m_file.errorString();
        return false;
    }
    return true;
#else
    m_file.setFileName(m_path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = m_file.errorString();
        return false;
    }
    return true;
#endif
}

bool ZipWriter::put(const QByteArray& bytes)
{
    if (m_file.write(bytes) != bytes.size()) {
        m_error = m_file.errorString();
        return false;
    }
    return true;
}

bool ZipWriter::add(const QString& name, const QByteArray& data, const QDateTime& modified)
{
    Entry e;
    e.name = name.toUtf8();
    e.size = quint32(data.size());
    e.crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
    bool ok = false;
    QByteArray stored = deflateRaw(data, &ok);
    e.method = 8;
    if (!ok || stored.size() >= data.size()) {
        stored = data;
        e.method = 0;
    }
    e.compressedSize = quint32(stored.size());
    const QDate d = modified.date();
    const QTime t = modified.time();
    e.date = quint16(((qMax(d.year(), 1980) - 1980) << 9) | (d.month() << 5) | d.day());
    e.time = quint16((t.hour() << 11) | (t.minute() << 5) | (t.second() / 2));
    e.offset = quint32(m_file.pos());

    QByteArray header;
    le32(header, 0x04034b50);
    appendEntryFields(header, e);
    le16(header, 0); // extra
    header.append(e.name);
    if (!put(header) || !put(stored))
        return false;
    m_entries.push_back(std::move(e));
    return true;
}

bool ZipWriter::finish()
{
    const auto start = quint32(m_file.pos());
    QByteArray dir;
    for (const Entry& e : m_entries) {
        le32(dir, 0x02014b50);
        le16(dir, 0x0314); // made by: Unix, 2.0
        appendEntryFields(dir, e);
        le16(dir, 0); // extra
        le16(dir, 0); // comment
        le16(dir, 0); // disk
        le16(dir, 0); // internal attributes
        le32(dir, quint32(0100644) << 16);
        le32(dir, e.offset);
        dir.append(e.name);
    }
    QByteArray end;
    le32(end, 0x06054b50);
    le16(end, 0);
    le16(end, 0);
    le16(end, quint16(m_entries.size()));
    le16(end, quint16(m_entries.size()));
    le32(end, quint32(dir.size()));
    le32(end, start);
    le16(end, 0);
    if (!put(dir) || !put(end) || !m_file.flush())
        return false;
#ifndef _WIN32
    if (::fsync(m_file.handle()) != 0) {
        m_error = reasonText(errno);
        return false;
    }
    m_file.close();
    // Into place: a link or a FIFO put at the target meanwhile is refused, not replaced.
    const QByteArray name = QFile::encodeName(safefile::splitPath(m_path).second);
    struct stat st
    {
    };
    if (::fstatat(m_dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        m_error = safefile::notRegularText(m_path);
        return false;
    }
    if (::renameat(m_dir, m_temp.constData(), m_dir, name.constData()) != 0) {
        m_error = reasonText(errno);
        return false;
    }
    m_temp.clear();
#else
    m_file.close();
#endif
    m_finished = true;
    return true;
}

} // namespace shopshell
