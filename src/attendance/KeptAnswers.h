#pragma once

#include <QByteArray>
#include <QString>

namespace shopshell::kq {

// The last good answers of the punch clock's ways and shifts requests, kept in the data
// folder ("kq-ways.json", "kq-shifts.json") so that an opening while the backend cannot be
// reached still knows how staff punch and which shifts there are.
class KeptAnswers
{
public:
    explicit KeptAnswers(QString folder);

    // The kept answer; empty when none is kept, it cannot be read, or it is a link.
    QByteArray ways() const;
    QByteArray shifts() const;
    // Keeps `answer` durably. A failure is not reported: only the next offline opening
    // misses it, and this one goes on.
    void keepWays(const QByteArray& answer) const;
    void keepShifts(const QByteArray& answer) const;

private:
    QByteArray read(const QString& name) const;
    void keep(const QString& name, const QByteArray& answer) const;

    QString m_folder;
};

} // namespace shopshell::kq
