#pragma once

#include "common/Http.h"
#include "common/NetworkFailure.h"

#include <QString>

#include <chrono>
#include <functional>
#include <stdexcept>

namespace shopshell {

// Size of one chunk request of the ranged transfer.
inline constexpr qint64 kTransferChunkBytes = 20240;

// The server's answer does not fit the transfer: a declared length above the limit, bytes
// that do not match the range asked or the length declared.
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
    // After each piece: bytes written so far (only grows) and the declared total.
    std::function<void(qint64 position, qint64 total)> progress;
    // Checked before every piece is asked and after every piece arrives; true ends the
    // transfer as stopped. Requests in flight end at once only by the client's cancel flag.
    std::function<bool()> stopRequested;
    // A piece came back empty: wait this long before asking for the same range again.
    // Without it the transfer does not wait.
    std::function<void(std::chrono::milliseconds)> pause;
    // The target could not be created (FileNotCreated): what stood in the way.
    std::function<void(LocalFileProblem)> notCreated;
};

enum class TransferOutcome
{
    Complete,       // the whole declared length is in the file
    Stopped,        // stopped ("取消" or the client's cancel flag); the file holds the pieces
                    // that had arrived without a gap from its start
    FileNotCreated, // the target could not be created; nothing was fetched
};

// What a transfer may take on. Tests set small figures.
struct TransferLimits
{
    // A declared length above this is refused before anything is fetched.
    qint64 maxTotalBytes = qint64(1) << 30;
    // Bytes free on the volume of `folder` (-1: unknown, not checked). Empty: the system's
    // figure. A declared length above it is refused before anything is fetched.
    std::function<qint64(const QString& folder)> freeSpace;
    // Pieces asked at the same time, each on its own kept-alive connection. Answers go to
    // the file as they arrive: memory holds no piece, only the client's receive buffers.
    int maxInFlight = 12;
};

// The HEAD-then-ranged-GET download:
//  - HEAD `url` (redirects followed); every piece then goes to the final address;
//  - a declared length above TransferLimits::maxTotalBytes is refused (TransferError), one
//    above the free space of the target's volume too (LocalFileError, NoSpace), before the
//    target is touched;
//  - the target is created (emptying a regular file of that name); FileNotCreated if it cannot
//    be, and when a link, a FIFO, a device or a folder is in its place (never written
//    through or waited on), with the reason handed to TransferHooks::notCreated;
//  - pieces of kTransferChunkBytes, asked as "start-end", the last one open-ended
//    ("start-"). The first piece goes alone: a server that ignores ranges may answer it 200
//    with exactly the declared length, which completes the file. The other pieces go up to
//    maxInFlight at a time. Every answer, a 200 with the whole file included, is written at
//    its place in the file as its bytes arrive, never held whole in memory;
//  - a 206 must carry a Content-Range that starts where asked, ends within the piece and
//    names exactly the bytes it brings; one that ends early is taken and the rest of the
//    piece is asked for. A 200 is taken only for the first byte of the file and is refused
//    as soon as it runs past the declared length. Anything else ends the transfer
//    (TransferError; HttpError for a failed request or an error status; LocalFileError
//    when the file takes no more bytes: a full disk, a failing volume);
//  - no declared length (-1) or 0: nothing is fetched, the empty file is complete;
//  - an empty answer is asked for again after a pause that grows from 100 ms to 5 s (a short
//    one at once, from where it ended).
// On a stop or an error the file is cut back to the pieces that arrived without a gap from
// its start, and closed, before the outcome or the error travels to the caller.
TransferOutcome runRangedTransfer(IHttpClient& client, const QString& url,
                                  const QString& targetPath, const TransferHooks& hooks,
                                  const TransferLimits& limits = {});

// The pause before the n-th (1-based) repeat of an empty chunk: 100 ms doubling to 5 s.
std::chrono::milliseconds emptyChunkPause(int repeat);

// "start-end" or "start-" for the chunk at `position` of a file of `total` bytes.
QByteArray chunkRange(qint64 position, qint64 total);

} // namespace shopshell
