#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QLocale>
#include <QString>

namespace shopshell::kq {

// Paths of the punch clock's three requests on the backend API server. The shift list is
// fetched over https, the other two over plain http.
inline const QString kPathWays = QStringLiteral("/bg/api/systemset/init");
inline const QString kPathShifts = QStringLiteral("/bg/api/attendance/clockininit");
inline const QString kPathClockIn = QStringLiteral("/bg/api/attendance/clockin");

// The punch ways the backend allows.
struct Ways
{
    bool byNumber = false; // the JSON string "1" in kq_ways
    bool byFinger = false; // the JSON string "2" in kq_ways
};

// Request bodies: one-line JSON objects without blanks. Every inserted text goes through
// jsonEscape, so no value can change the body's structure.
QByteArray waysBody(const QString& token);
QByteArray shiftsBody(const QString& token); // token, then "version" as the bare number 1

// One punch.
struct Punch
{
    QString token;
    QString shiftId;    // i_kqid
    QString time;       // d_time, "yyyy-MM-dd HH:mm:ss"
    QString step;       // i_step, "1" or "2"
    QString employeeId; // i_ygid (fingerprint punch); when empty, v_kqno is sent
    QString number;     // v_kqno (number punch)
    QString id;         // i_id: the punch's own id, the same in every sending of it
};
// token, i_kqid, d_time, i_step, i_ygid or v_kqno, then i_id.
QByteArray clockInBody(const Punch& punch);

// The ways of an answer: only the JSON strings "1" and "2" of "kq_ways" count (the bare
// numbers 1 and 2 do not). Anything unusable (empty, not an object, "code" other than "1",
// no "kq_ways" or no array there) allows nothing. Never throws.
Ways parseWays(const QByteArray& answer);

// One shift of the shift answer, every member as text.
struct Shift
{
    QString name;
    QString btime;
    QString etime;
    QString id;
    QString lb;
    QString rest;
};

// The record a shift button keeps: {"SB":..,"XB":..,"ID":..,"LB":..,"NAME":..,"YS":..}
// with YS = "休息时长" + rest + "分". ID and LB are written bare when they are JSON numbers
// and as strings otherwise; the texts are escaped, so the record always parses and a shift
// name with a quote in it keeps its record.
QString shiftRecord(const Shift& shift);

// A working shift has the kind "1"; every other kind is a break.
inline bool isWorkingShift(const QString& lb)
{
    return lb == QLatin1String("1");
}

// The verdict on a punch.
struct PunchAnswer
{
    bool isObject = false; // false: the answer was no JSON object; nothing is shown
    bool accepted = false; // "code" is "1"
    QString msg;           // top-level "msg" (shown when not accepted)
    // From "data" when accepted.
    QString ygname;
    QString ygbm;
    QString kqname;
    QString time;
    QString status; // "0" is a regular punch
    QString dataMsg;
};
// Throws JsonError when an accepted answer has no "data" object.
PunchAnswer parsePunchAnswer(const QByteArray& answer);

// "yyyy-MM-dd HH:mm:ss", the form punches carry.
QString punchTimeText(const QDateTime& time);
// The clock line: "YYYY年MM月DD日 (ddd) HH时NN分SS秒", ddd the locale's short weekday name.
QString clockText(const QDateTime& time, const QLocale& locale = QLocale());

} // namespace shopshell::kq
