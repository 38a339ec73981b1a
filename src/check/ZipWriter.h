#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <vector>

namespace shopshell {

// Writes a zip archive (deflated entries, UTF-8 names) with zlib. Entries are held in the
// file as they are added; `finish` writes the central directory.
//
// The archive holds a user's log and settings, so it is the user's only from its first byte:
// it is written to a new file made 0600 in the open call itself, in the target's folder
// (reached name by name, never through a link someone else planted), and renamed into place
// by finish(). A link, a FIFO, a device or a folder at the target is refused at once, never
// written through or waited on; root never writes into a folder another account can write.
class ZipWriter
{
public:
    explicit ZipWriter(const QString& path);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Why the archive cannot go to `path` (a Chinese text), found without writing anything;
    // empty when open() may go ahead.
    static QString targetProblem(const QString& path);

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

    QString m_path;
    QFile m_file;
    int m_dir = -1;    // the target's folder
    QByteArray m_temp; // the new file's name in it, until renamed into place
    std::vector<Entry> m_entries;
    QString m_error;
    bool m_finished = false;
};

} // namespace shopshell
