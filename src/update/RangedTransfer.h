#pragma once

#include "common/Http.h"

#include <QString>

#include <chrono>
#include <functional>
#include <stdexcept>

namespace shopshell {

// Size of one chunk request of the ranged transfer.
inline constexpr qint64 kTransferChunkBytes = 20240;

// The target file could not be written after it was created (disk full, ...). Carries a
// text for the user.
class TransferError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// What the window around a transfer does at each step. Every member may be empty.
struct TransferHooks
{
    // The target file exists (the window shows its progress text now); `total` is the
    // declared length (-1 when none was declared).
    std::function<void(qint64 total)> started;
    // After each chunk: bytes written so far and the declared total.
    std::function<void(qint64 position, qint64 total)> progress;
    // Between chunks: let the window handle pending events (painting, "取消").
    std::function<void()> processEvents;
    // Checked before every chunk; true ends the transfer as stopped.
    std::function<bool()> stopRequested;
    // A chunk came back empty: wait this long before asking for the same range again,
    // handling events meanwhile. Without it the transfer does not wait.
    std::function<void(std::chrono::milliseconds)> pause;
};

enum class TransferOutcome
{
    Complete,       // the whole declared length is in the file
    Stopped,        // stopRequested ended it; the file holds what had arrived
    FileNotCreated, // the target could not be created; nothing was fetched
};

// The HEAD-then-chunked-GET download:
//  - HEAD `url` (redirects followed); every chunk then goes to the final address;
//  - the target is created (replacing any file of that name); FileNotCreated if it cannot be;
//  - chunks of at most kTransferChunkBytes, asked as "start-end", the last one open-ended
//    ("start-"), each appended to the file as it arrives (one chunk in memory at a time);
//  - no declared length (-1) or 0: nothing is fetched, the empty file is complete;
//  - an empty chunk answer is asked for again after a pause that grows from 100 ms to 5 s.
// HttpError (HEAD or chunk failed) and TransferError (file write failed, or the server sent
// more than it declared) travel to the caller after the file has been closed.
TransferOutcome runRangedTransfer(IHttpClient& client, const QString& url,
                                  const QString& targetPath, const TransferHooks& hooks);

// The pause before the n-th (1-based) repeat of an empty chunk: 100 ms doubling to 5 s.
std::chrono::milliseconds emptyChunkPause(int repeat);

// "start-end" or "start-" for the chunk at `position` of a file of `total` bytes.
QByteArray chunkRange(qint64 position, qint64 total);

} // namespace shopshell
