#include "RangedTransfer.h"

#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>
#include <deque>
#include <exception>
#include <unordered_map>
#include <vector>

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
            QStringLiteral("服务器声明的文件大小 (%1 字节) 超过上限 (%2 字节)，未下载")
                .arg(total)
                .arg(limits.maxTotalBytes)
                .toStdString());
    const QString folder = QFileInfo(targetPath).absolutePath();
    const qint64 free = limits.freeSpace ? limits.freeSpace(folder) : systemFreeSpace(folder);
    if (free >= 0 && total > free)
        throw TransferError(QStringLiteral("磁盘空间不足：需要 %1 字节，可用 %2 字节，未下载")
                                .arg(total)
                                .arg(free)
                                .toStdString());
}

// The pieces of one file, their state, and the file they go into.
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
        size_t pieces = 0;
        while (pieces < m_done.size() && m_done[pieces])
            ++pieces;
        return std::min<qint64>(m_total, qint64(pieces) * kTransferChunkBytes);
    }

    // Asks the pieces in [first, last) (and any piece that came back empty) with at most
    // `inFlight` requests at a time. Returns when all are in, or on a stop or an error.
    void run(IHttpClient& client, qsizetype first, qsizetype last, int inFlight)
    {
        std::deque<qsizetype> again;
        std::unordered_map<qsizetype, qsizetype> pieceOfRequest;
        qsizetype nextPiece = first;
        const auto more = [&] {
            return !m_stopped && !m_error && !stopRequested() &&
                   (!again.empty() || nextPiece < last);
        };
        // A piece that comes back empty after the last one was pulled starts another round.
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
                    pieceOfRequest[pulled++] = piece;
                    return request(piece);
                },
                inFlight,
                [&](qsizetype index, HttpResult&& result) {
                    const auto it = pieceOfRequest.find(index);
                    const qsizetype piece = it->second;
                    pieceOfRequest.erase(it);
                    try {
                        if (!accept(piece, std::move(result)))
                            again.push_back(piece);
                    } catch (...) {
                        m_error = std::current_exception();
                        return false;
                    }
                    if (stopRequested())
                        m_stopped = true;
                    return !m_stopped;
                });
            pieceOfRequest.clear();
        }
        if (stopRequested())
            m_stopped = true;
    }

private:
    qint64 startOf(qsizetype piece) const { return qint64(piece) * kTransferChunkBytes; }
    qint64 endOf(qsizetype piece) const
    {
        return std::min(m_total, startOf(piece) + kTransferChunkBytes) - 1;
    }

    bool stopRequested() const { return m_hooks.stopRequested && m_hooks.stopRequested(); }

    HttpRequest request(qsizetype piece) const
    {
        HttpRequest request;
        request.url = m_url;
        request.headers = {{"Range", "bytes=" + chunkRange(startOf(piece), m_total)}};
        // The first piece may come back 200 with the whole file; the others bring no more
        // than they span.
        request.maxBodyBytes = piece == 0 ? m_total : endOf(piece) - startOf(piece) + 1;
        return request;
    }

    // Takes one answer. False: it was empty, ask for the piece again (after the pause).
    bool accept(qsizetype piece, HttpResult&& result)
    {
        if (result.cancelled) {
            m_stopped = true;
            return true;
        }
        if (!result.ok)
            throw HttpError(result.error.toStdString(), result.failure, result.host);
        HttpResponse& answer = result.response;
        if (answer.status != 200 && answer.status != 206)
            throw HttpError("HTTP status " + std::to_string(answer.status) + " for " +
                                m_url.toStdString(),
                            HttpFailure::Status, hostOf(m_url), answer.status);
        if (answer.body.isEmpty()) {
            ++m_emptyRepeats;
            if (m_hooks.pause)
                m_hooks.pause(emptyChunkPause(m_emptyRepeats));
            return false;
        }
        m_emptyRepeats = 0;
        const qint64 start = startOf(piece);
        if (answer.status == 200) {
            // A server that ignores ranges: only the first request, only the whole file.
            if (piece != 0 || answer.body.size() != m_total)
                throw TransferError(mismatch());
            write(0, answer.body);
            std::fill(m_done.begin(), m_done.end(), true);
            m_written = m_total;
        } else {
            const ContentRange range = parseContentRange(answer.headers);
            if (!range.valid || range.first != start || range.last != endOf(piece) ||
                (range.total >= 0 && range.total != m_total) ||
                answer.body.size() != range.last - range.first + 1)
                throw TransferError(mismatch());
            write(start, answer.body);
            m_done[size_t(piece)] = true;
            m_written += answer.body.size();
        }
        answer.body = {};
        if (m_hooks.progress)
            m_hooks.progress(m_written, m_total);
        if (m_hooks.processEvents)
            m_hooks.processEvents();
        return true;
    }

    void write(qint64 position, const QByteArray& data)
    {
        if (!m_file.seek(position) || m_file.write(data) != data.size())
            throw TransferError("写入文件失败: " + m_file.errorString().toStdString());
    }

    static std::string mismatch()
    {
        return QStringLiteral("服务器发送的数据与请求的范围或声明的长度不符").toStdString();
    }

    QFile& m_file;
    const qint64 m_total;
    const QString m_url;
    const TransferHooks& m_hooks;
    std::vector<bool> m_done;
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

    QFile file(targetPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return TransferOutcome::FileNotCreated;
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
    if (!file.flush()) {
        if (!pieces.error())
            throw TransferError("写入文件失败: " + file.errorString().toStdString());
    }
    file.close();
    if (pieces.error())
        std::rethrow_exception(pieces.error());
    return complete ? TransferOutcome::Complete : TransferOutcome::Stopped;
}

} // namespace shopshell
