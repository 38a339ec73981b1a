#include "RangedTransfer.h"

#include <QFile>

#include <algorithm>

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

TransferOutcome runRangedTransfer(IHttpClient& client, const QString& url,
                                  const QString& targetPath, const TransferHooks& hooks)
{
    const IHttpClient::HeadResult head = client.head(url);
    const QString finalUrl = head.finalUrl.isEmpty() ? url : head.finalUrl;

    QFile file(targetPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return TransferOutcome::FileNotCreated;
    // The file is closed by QFile's destructor on every way out, errors included.
    const qint64 total = head.contentLength;
    if (hooks.started)
        hooks.started(total);

    qint64 position = 0;
    int emptyRepeats = 0;
    const auto stopped = [&] { return hooks.stopRequested && hooks.stopRequested(); };
    while (position < total && !stopped()) {
        QByteArray chunk = client.getRange(finalUrl, chunkRange(position, total));
        if (chunk.isEmpty()) {
            // Nothing came: the same range again, after a pause that grows each time.
            ++emptyRepeats;
            if (hooks.pause)
                hooks.pause(emptyChunkPause(emptyRepeats));
            if (hooks.processEvents)
                hooks.processEvents();
            continue;
        }
        emptyRepeats = 0;
        if (file.write(chunk) != chunk.size())
            throw TransferError("写入文件失败: " + file.errorString().toStdString());
        position += chunk.size();
        chunk = {};
        if (position > total)
            throw TransferError("服务器发送的数据多于声明的长度");
        if (hooks.progress)
            hooks.progress(position, total);
        if (hooks.processEvents)
            hooks.processEvents();
    }
    if (!file.flush())
        throw TransferError("写入文件失败: " + file.errorString().toStdString());
    file.close();
    return position >= total || total <= 0 ? TransferOutcome::Complete : TransferOutcome::Stopped;
}

} // namespace shopshell
