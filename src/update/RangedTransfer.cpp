#include "RangedTransfer.h"

#include "common/NetworkFailure.h"
#include "common/SafeFile.h"

#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace shopshell {

std::chrono::milliseconds emptyChunkPause(int repeat)
{
    qint64 ms = 100;
    for (int i = 1; i < repeat && ms < 5000; ++i)
        ms *= 2;
    return std::chrono::milliseconds(std::min<qint64>(ms, 5000));
}

QByteArray chunkRange(qint64 position, qint64 total)
{
    QByteArray range = QByteArray::number(position) + '-';
    if (position + kTransferChunkBytes < total)
        range += QByteArray::number(position + kTransferChunkBytes - 1);
    return range;
}

namespace {

qint64 systemFreeSpace(const QString& folder)
{
    const QStorageInfo storage(folder);
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

// Refuses, before anything is fetched, a declared length the volume or the limits cannot take.
void checkDeclaredLength(qint64 total, const QString& targetPath, const TransferLimits& limits)
{
    if (total <= 0)
        return;
    if (total > limits.maxTotalBytes)
        throw TransferError(
            QStringLiteral("服务器声明的文件大小（%1 字节）超过上限（%2 字节），未下载")
                .arg(total)
                .arg(limits.maxTotalBytes)
                .toStdString());
    const QString folder = QFileInfo(targetPath).absolutePath();
    const qint64 free = limits.freeSpace ? limits.freeSpace(folder) : systemFreeSpace(folder);
    if (free >= 0 && total > free)
        throw LocalFileError(LocalFileProblem::NoSpace, targetPath,
                             QStringLiteral("磁盘空间不足：需要 %1 字节，可用 %2 字节，未下载")
                                 .arg(total)
                                 .arg(free)
                                 .toStdString());
}

// Creates the target, or empties the file of that name: a regular file only, so a link in its
// place is not written through and a FIFO is refused at once instead of waited on.
// Unbuffered: every piece of an answer goes to its place in the file as it arrives. On a
// refusal `systemError` holds the system's error number.
bool openTarget(QFile& file, const QString& path, int& systemError)
{
#ifdef _WIN32
    file.setFileName(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return true;
    systemError = file.error() == QFileDevice::PermissionsError ? EACCES : EIO;
    return false;
#else
    const int fd = safefile::openRegular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        systemError = errno;
        return false;
    }
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                   QFileDevice::AutoCloseHandle)) {
        systemError = EIO;
        ::close(fd);
        return false;
    }
    return true;
#endif
}

// The file could not take more bytes: why, from the system's error number of the write.
[[noreturn]] void throwWriteError(const QFile& file, int systemError)
{
    throw LocalFileError(localFileProblem(systemError), file.fileName(),
                         "写入文件失败: " + file.errorString().toStdString());
}

// The pieces of one file, their state, and the file they go into. Every answer is written
// to its place in the file as its bytes arrive (HttpRequest::bodySink) and checked as it goes:
// nothing is held in memory but what the client is handing over, and an answer that brings
// more than it may is refused at the byte that goes too far.
class PieceWriter
{
public:
    PieceWriter(QFile& file, qint64 total, const QString& url, const TransferHooks& hooks)
        : m_file(file), m_total(total), m_url(url), m_hooks(hooks),
          m_done(size_t((total + kTransferChunkBytes - 1) / kTransferChunkBytes), false)
    {
    }

    qsizetype pieceCount() const { return qsizetype(m_done.size()); }
    bool complete() const { return m_written == m_total; }
    bool stopped() const { return m_stopped; }
    std::exception_ptr error() const { return m_error; }

    // Bytes that arrived without a gap from the start of the file.
    qint64 contiguousBytes() const
    {
        qint64 bytes = 0;
        for (qsizetype piece = 0; piece < pieceCount(); ++piece) {
            bytes += haveOf(piece);
            if (!m_done[size_t(piece)])
                break;
        }
        return bytes;
    }

    // Asks the pieces in [first, last) (and any piece that came back empty or short) with at
    // most `inFlight` requests at a time. Returns when all are in, or on a stop or an error.
    void run(IHttpClient& client, qsizetype first, qsizetype last, int inFlight)
    {
        std::deque<qsizetype> again;
        std::unordered_map<qsizetype, std::shared_ptr<Answer>> answerOfRequest;
        qsizetype nextPiece = first;
        const auto more = [&] {
            return !m_stopped && !m_error && !stopRequested() &&
                   (!again.empty() || nextPiece < last);
        };
        // A piece that comes back empty or short after the last one was pulled starts
        // another round.
        while (more()) {
            qsizetype pulled = 0;
            client.runParallel(
                [&]() -> std::optional<HttpRequest> {
                    if (!more())
                        return std::nullopt;
                    qsizetype piece = -1;
                    if (!again.empty()) {
                        piece = again.front();
                        again.pop_front();
                    } else {
                        piece = nextPiece++;
                    }
                    auto answer = std::make_shared<Answer>();
                    answer->piece = piece;
                    answer->start = startOf(piece) + haveOf(piece);
                    answer->end = endOf(piece);
                    answerOfRequest[pulled++] = answer;
                    return request(answer);
                },
                inFlight,
                [&](qsizetype index, HttpResult&& result) {
                    const auto it = answerOfRequest.find(index);
                    const std::shared_ptr<Answer> answer = it->second;
                    answerOfRequest.erase(it);
                    try {
                        if (!accept(*answer, std::move(result)))
                            again.push_back(answer->piece);
                    } catch (...) {
                        m_error = std::current_exception();
                        return false;
                    }
                    if (stopRequested())
                        m_stopped = true;
                    return !m_stopped;
                });
            answerOfRequest.clear();
        }
        if (stopRequested())
            m_stopped = true;
    }

private:
    // One request and what its answer has brought so far.
    struct Answer
    {
        enum class Kind
        {
            Unknown, // no byte yet
            Whole,   // 200: the whole file from its first byte
            Ranged,  // 206: the bytes its Content-Range names
            Refused, // a status whose body is not wanted
        };
        qsizetype piece = 0;
        qint64 start = 0; // first byte asked
        qint64 end = 0;   // last byte asked (the piece's last byte)
        Kind kind = Kind::Unknown;
        long status = 0;
        qint64 writeAt = 0; // file position of the answer's first byte
        qint64 limit = 0;   // bytes the answer may bring
        qint64 got = 0;     // bytes written so far
        bool mismatch = false;
        int writeError = 0; // the system's error number of a write that failed
    };

    qint64 startOf(qsizetype piece) const { return qint64(piece) * kTransferChunkBytes; }
    qint64 endOf(qsizetype piece) const
    {
        return std::min(m_total, startOf(piece) + kTransferChunkBytes) - 1;
    }
    qint64 spanOf(qsizetype piece) const { return endOf(piece) - startOf(piece) + 1; }
    // Bytes received from the start of `piece`.
    qint64 haveOf(qsizetype piece) const
    {
        if (m_done[size_t(piece)])
            return spanOf(piece);
        const auto it = m_partial.find(piece);
        return it == m_partial.end() ? 0 : it->second;
    }

    bool stopRequested() const { return m_hooks.stopRequested && m_hooks.stopRequested(); }

    HttpRequest request(const std::shared_ptr<Answer>& answer)
    {
        HttpRequest request;
        request.url = m_url;
        // A whole piece is asked as chunkRange says; the rest of a piece that came back
        // short ends where the piece ends (the last piece stays open-ended).
        QByteArray range = answer->start == startOf(answer->piece)
                               ? chunkRange(answer->start, m_total)
                               : QByteArray::number(answer->start) + '-';
        if (answer->start != startOf(answer->piece) && answer->piece + 1 < pieceCount())
            range += QByteArray::number(answer->end);
        request.headers = {{"Range", "bytes=" + range}};
        // The first request may come back 200 with the whole file; the others bring no more
        // than they span.
        request.maxBodyBytes = answer->start == 0 ? m_total : answer->end - answer->start + 1;
        request.bodySink = [this, answer](long status, const HttpHeaders& headers,
                                          QByteArrayView piece) {
            return take(*answer, status, headers, piece.data(), piece.size());
        };
        return request;
    }

    // Bytes of an answer as they arrive: checked against what was asked, written at their
    // place. False refuses the rest of the answer.
    bool take(Answer& answer, long status, const HttpHeaders& headers, const char* data,
              qsizetype size)
    {
        using Kind = Answer::Kind;
        if (answer.kind == Kind::Unknown) {
            answer.status = status;
            if (status == 200) {
                // A server that ignores ranges: only for the first byte of the file, and no
                // more than the declared length.
                if (answer.start != 0) {
                    answer.mismatch = true;
                    return false;
                }
                answer.kind = Kind::Whole;
                answer.writeAt = 0;
                answer.limit = m_total;
            } else if (status == 206) {
                // It starts where asked and ends within the piece; it may end early.
                const ContentRange range = parseContentRange(headers);
                if (!range.valid || range.first != answer.start || range.last < range.first ||
                    range.last > answer.end || (range.total >= 0 && range.total != m_total)) {
                    answer.mismatch = true;
                    return false;
                }
                answer.kind = Kind::Ranged;
                answer.writeAt = range.first;
                answer.limit = range.last - range.first + 1;
            } else {
                answer.kind = Kind::Refused;
                return false;
            }
        }
        if (answer.kind == Kind::Refused)
            return false;
        if (answer.got + size > answer.limit) {
            answer.mismatch = true;
            return false;
        }
        errno = 0;
        if (!m_file.seek(answer.writeAt + answer.got) || m_file.write(data, size) != size) {
            answer.writeError = errno != 0 ? errno : EIO;
            return false;
        }
        answer.got += size;
        return true;
    }

    // Takes one finished answer. False: ask for the rest of the piece (after a pause when
    // the answer was empty).
    bool accept(Answer& answer, HttpResult&& result)
    {
        if (result.cancelled) {
            m_stopped = true;
            return true;
        }
        if (answer.mismatch)
            throw TransferError(mismatch());
        if (answer.writeError != 0)
            throwWriteError(m_file, answer.writeError);
        if (answer.kind == Answer::Kind::Refused)
            throw HttpError("HTTP status " + std::to_string(answer.status) + " for " +
                                m_url.toStdString(),
                            HttpFailure::Status, hostOf(m_url), answer.status);
        if (!result.ok)
            throw HttpError(result.error.toStdString(), result.failure, result.host);
        const HttpResponse& response = result.response;
        if (response.status != 200 && response.status != 206)
            throw HttpError("HTTP status " + std::to_string(response.status) + " for " +
                                m_url.toStdString(),
                            HttpFailure::Status, hostOf(m_url), response.status);
        if (answer.got == 0) {
            ++m_emptyRepeats;
            if (m_hooks.pause)
                m_hooks.pause(emptyChunkPause(m_emptyRepeats));
            return false;
        }
        m_emptyRepeats = 0;
        // Every byte it announced must have come.
        if (answer.got != answer.limit)
            throw TransferError(mismatch());
        bool pieceDone = true;
        if (answer.kind == Answer::Kind::Whole) {
            std::fill(m_done.begin(), m_done.end(), true);
            m_partial.clear();
            m_written = m_total;
        } else {
            const qint64 have = haveOf(answer.piece) + answer.got;
            m_written += answer.got;
            pieceDone = have == spanOf(answer.piece);
            if (pieceDone) {
                m_done[size_t(answer.piece)] = true;
                m_partial.erase(answer.piece);
            } else {
                m_partial[answer.piece] = have;
            }
        }
        if (m_hooks.progress)
            m_hooks.progress(m_written, m_total);
        return pieceDone;
    }

    static std::string mismatch()
    {
        return QStringLiteral("服务器发送的数据与请求的范围或声明的长度不符").toStdString();
    }

    QFile& m_file;
    const qint64 m_total;
    const QString m_url;
    const TransferHooks& m_hooks;
    // The pieces that are in whole (a bit each: a file of 700 MB needs 4.5 KB), and the
    // bytes received of those that came back short (a few at most).
    std::vector<bool> m_done;
    std::unordered_map<qsizetype, qint64> m_partial;
    qint64 m_written = 0;
    int m_emptyRepeats = 0;
    bool m_stopped = false;
    std::exception_ptr m_error;
};

} // namespace

TransferOutcome runRangedTransfer(IHttpClient& client, const QString& url,
                                  const QString& targetPath, const TransferHooks& hooks,
                                  const TransferLimits& limits)
{
    const IHttpClient::HeadResult head = client.head(url);
    const QString finalUrl = head.finalUrl.isEmpty() ? url : head.finalUrl;
    const qint64 total = head.contentLength;
    checkDeclaredLength(total, targetPath, limits);

    QFile file;
    int notCreated = 0;
    if (!openTarget(file, targetPath, notCreated)) {
        if (hooks.notCreated)
            hooks.notCreated(localFileProblem(notCreated));
        return TransferOutcome::FileNotCreated;
    }
    // The file is closed by QFile's destructor on every way out, errors included.
    if (hooks.started)
        hooks.started(total);
    if (total <= 0)
        return TransferOutcome::Complete;

    PieceWriter pieces(file, total, finalUrl, hooks);
    // The first piece alone: its answer tells whether the server honours ranges.
    pieces.run(client, 0, 1, 1);
    if (!pieces.complete() && !pieces.stopped() && !pieces.error())
        pieces.run(client, 1, pieces.pieceCount(), std::max(1, limits.maxInFlight));

    const bool complete = pieces.complete();
    if (!complete) {
        // Nothing after a gap stays: the file holds a clean start of the download.
        file.resize(pieces.contiguousBytes());
    }
    errno = 0;
    if (!file.flush()) {
        if (!pieces.error())
            throwWriteError(file, errno != 0 ? errno : EIO);
    }
    file.close();
    if (pieces.error())
        std::rethrow_exception(pieces.error());
    return complete ? TransferOutcome::Complete : TransferOutcome::Stopped;
}

} // namespace shopshell
