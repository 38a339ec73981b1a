#include "attendance/KeptAnswers.h"

#include "attendance/PunchStore.h"

#include <QFile>
#include <QFileInfo>

#include <exception>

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
    QFile file(m_folder + u'/' + name);
    if (QFileInfo(file).isSymLink() || !file.open(QIODevice::ReadOnly))
        return {};
    return file.read(kLargestAnswer);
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
