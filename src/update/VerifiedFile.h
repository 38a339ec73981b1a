#pragma once

#include <QByteArray>
#include <QString>

namespace shopshell {

// A file whose signature was checked through one open descriptor, kept open so that what is
// started later is exactly the bytes that were checked: the file is never opened again by
// its path, and a file put in its place afterwards (renamed over it) is not what starts.
class VerifiedFile
{
public:
    // What the first bytes say the file is.
    enum class Kind
    {
        Binary, // an ELF program: started through the descriptor
        Script, // "#!": started from a private copy (the interpreter opens it by path)
        Other,  // any other file: a private copy goes to the desktop's default application
    };

    VerifiedFile() = default;
    VerifiedFile(VerifiedFile&& other) noexcept;
    VerifiedFile& operator=(VerifiedFile&& other) noexcept;
    VerifiedFile(const VerifiedFile&) = delete;
    VerifiedFile& operator=(const VerifiedFile&) = delete;
    ~VerifiedFile();

    bool isValid() const { return m_fd >= 0; }
    // The open descriptor (close-on-exec); -1 when not valid.
    int descriptor() const { return m_fd; }
    // Where it was found; the folder is the working folder of what is started.
    QString path() const { return m_path; }
    QString folder() const;
    QString fileName() const;
    Kind kind() const { return m_kind; }

    // The bytes, read through the descriptor (tests; small files).
    QByteArray readAll() const;
    // Writes the bytes, read through the descriptor, into a new file `target` (which must
    // not exist; never through a symbolic link) with mode 0700. False when it cannot.
    bool copyTo(const QString& target) const;
    // The file was renamed to `path` (the descriptor follows it; nothing is opened).
    void renamed(const QString& path);
    // Adds the execute bits through the descriptor (a program installed by hand may lack
    // them). False when it cannot.
    bool makeExecutable() const;

    // Opens `path` (not through a symbolic link; a regular file only) and checks `signature`
    // over its bytes under `signedName` with `publicKey`, reading through that descriptor.
    // The open file when it verifies; an invalid one otherwise.
    static VerifiedFile open(const QString& path, const QString& signedName,
                             const QByteArray& signature, const QByteArray& publicKey);

private:
    int m_fd = -1;
    QString m_path;
    Kind m_kind = Kind::Other;
};

} // namespace shopshell
