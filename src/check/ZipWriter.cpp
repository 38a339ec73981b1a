#include "ZipWriter.h"

#include <QtEndian>

#include <zlib.h>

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

ZipWriter::ZipWriter(const QString& path) : m_file(path) {}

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
    if (m_file.isOpen() && !m_finished) {
        m_file.close();
        m_file.remove(); // never leave half an archive behind
    }
}

bool ZipWriter::open()
{
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = m_file.errorString();
        return false;
    }
    // The diagnostics hold the user's log and settings, which are the user's only: so is
    // the zip, until they choose to hand it over.
    if (!m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        m_error = m_file.errorString();
        m_file.close();
        return false;
    }
    return true;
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
    m_file.close();
    m_finished = true;
    return true;
}

} // namespace shopshell
