#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <vector>

namespace shopshell {

// Writes a zip archive (deflated entries, UTF-8 names) with zlib. Entries are held in the
// file as they are added; `finish` writes the central directory.
class ZipWriter
{
public:
    explicit ZipWriter(const QString& path);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // False when the file cannot be created (see error()).
    bool open();
    // Adds one file under `name` ("folder/file.txt"). False on a write error.
    bool add(const QString& name, const QByteArray& data, const QDateTime& modified);
    // Writes the directory and closes the file. False on a write error.
    bool finish();
    QString error() const { return m_error; }

private:
    struct Entry
    {
        QByteArray name;
        quint32 crc = 0;
        quint32 compressedSize = 0;
        quint32 size = 0;
        quint16 method = 0;
        quint16 time = 0;
        quint16 date = 0;
        quint32 offset = 0;
    };
    static void appendEntryFields(QByteArray& out, const Entry& e);
    bool put(const QByteArray& bytes);

    QFile m_file;
    std::vector<Entry> m_entries;
    QString m_error;
    bool m_finished = false;
};

} // namespace shopshell
