#include "attendance/KeptAnswers.h"

#include "attendance/PunchStore.h"

#include "common/SafeFile.h"

#include <cerrno>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

namespace shopshell::kq {
using namespace Qt::StringLiterals;

namespace {

const QString kWays = u"kq-ways.json"_s;
const QString kShifts = u"kq-shifts.json"_s;
// More than any ways or shift answer: a larger file is not one of them.
constexpr qint64 kLargestAnswer = 4 * 1024 * 1024;

} // namespace

KeptAnswers::KeptAnswers(QString folder) : m_folder(std::move(folder)) {}

QByteArray KeptAnswers::ways() const
{
    return read(kWays);
}

QByteArray KeptAnswers::shifts() const
{
    return read(kShifts);
}

void KeptAnswers::keepWays(const QByteArray& answer) const
{
    keep(kWays, answer);
}

void KeptAnswers::keepShifts(const QByteArray& answer) const
{
    keep(kShifts, answer);
}

QByteArray KeptAnswers::read(const QString& name) const
{
    // A regular file only: a link is not read through, a FIFO is not waited on (the
    // window's thread reads this at an offline opening).
    const int fd = safefile::openRegular(m_folder + u'/' + name, O_RDONLY);
    if (fd < 0)
        return {};
    QByteArray bytes(kLargestAnswer, Qt::Uninitialized);
    qsizetype size = 0;
    while (size < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + size, size_t(bytes.size() - size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size += n;
    }
    ::close(fd);
    bytes.truncate(size);
    return bytes;
}

void KeptAnswers::keep(const QString& name, const QByteArray& answer) const
{
    try {
        writeFileDurably(m_folder + u'/' + name, answer);
    } catch (const std::exception&) {
        // Only the next offline opening misses it; this one goes on.
    }
}

} // namespace shopshell::kq
