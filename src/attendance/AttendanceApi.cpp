/*
 * Builds the JSON request bodies for the attendance backend by joining members into text, and
 * reads its answers into Ways and PunchAnswer. Each text value goes through jsonEscape, and
 * bareMember writes a value unquoted only when it is a JSON number. Both parsers catch JsonError
 * and return their default result, so a bad answer reads as no ways or a refused punch. Two
 * functions format times, one for the punch body and one for display.
 */
#include "attendance/AttendanceApi.h"

#include "common/BackendJson.h"

#include <QRegularExpression>

namespace shopshell::kq {
using namespace Qt::StringLiterals;

namespace {

// `"name":"value"` with the value escaped.
QString member(const QString& name, const QString& value)
{
    // Only the value is escaped and the name goes in as it is, so names must be plain literals
    // like the ones used here.
    return u"\""_s + name + u"\":\""_s + jsonEscape(value) + u'"';
}

bool isJsonNumber(const QString& text)
{
    // This is the JSON number grammar, anchored at both ends: "12", "-0.5" and "1e3" match, but
    // "012", "1.", "+1" and " 12" do not. It is static, so it is compiled once.
    static const QRegularExpression number(
        u"\\A-?(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\\z"_s);
    return number.match(text).hasMatch();
}

// A member written bare when it is a JSON number, as an escaped string otherwise.
QString bareMember(const QString& name, const QString& value)
{
    // For example, ("ID", "12") gives "ID":12 and ("ID", "A1") gives "ID":"A1". An empty value is
    // not a number, so it gives "ID":"".
    if (isJsonNumber(value))
        return u"\""_s + name + u"\":"_s + value;
    return member(name, value);
}

} // namespace

QByteArray waysBody(const QString& token)
{
    return QString(u'{' + member(u"token"_s, token) + u'}').toUtf8();
}

QByteArray shiftsBody(const QString& token)
{
    return QString(u'{' + member(u"token"_s, token) + u",\"version\":1}"_s).toUtf8();
}

QByteArray clockInBody(const Punch& punch)
{
    QString body = u'{' + member(u"token"_s, punch.token) + u',' +
                   member(u"i_kqid"_s, punch.shiftId) + u',' + member(u"d_time"_s, punch.time) +
                   u',' + member(u"i_step"_s, punch.step) + u',';
    // Exactly one identity goes into the body. The employee id wins, and the punch number is sent
    // only when the id is empty.
    if (!punch.employeeId.isEmpty())
        body += member(u"i_ygid"_s, punch.employeeId);
    else
        body += member(u"v_kqno"_s, punch.number);
    body += u',' + member(u"i_id"_s, punch.id) + u'}';
    return body.toUtf8();
}

Ways parseWays(const QByteArray& answer)
{
    Ways ways;
    if (answer.isEmpty())
        return ways;
    try {
        const JsonObject object = JsonObject::parse(answer);
        // The code must be the text "1" and kq_ways must be present. Otherwise both ways stay
        // false.
        if (object.text(u"code"_s) != u"1"_s || !object.has(u"kq_ways"_s))
            return ways;
        const QStringList elements = object.jsonTexts(u"kq_ways"_s);
        for (const QString& element : elements) {
            // Elements are compared as raw JSON text, so only the strings "1" and "2" count. A
            // bare number 1 or any other element is ignored.
            if (element == u"\"1\""_s)
                ways.byNumber = true;
            else if (element == u"\"2\""_s)
                ways.byFinger = true;
        }
    } catch (const JsonError&) {
        return Ways{};
    }
    return ways;
}

QString shiftRecord(const Shift& shift)
{
    // For example, rest "30" gives "YS":"休息时长30分". ID and LB are unquoted when numeric.
    return u'{' + member(u"SB"_s, shift.btime) + u',' + member(u"XB"_s, shift.etime) + u',' +
           bareMember(u"ID"_s, shift.id) + u',' + bareMember(u"LB"_s, shift.lb) + u',' +
           member(u"NAME"_s, shift.name) + u',' +
           member(u"YS"_s, u"休息时长"_s + shift.rest + u"分"_s) + u'}';
}

PunchAnswer parsePunchAnswer(const QByteArray& answer)
{
    PunchAnswer result;
    JsonObject object;
    try {
        object = JsonObject::parse(answer);
    } catch (const JsonError&) {
        return result;
    }
    // isObject is set once parsing succeeds, even when the backend refuses the punch, so msg can
    // still be shown.
    result.isObject = true;
    result.msg = object.text(u"msg"_s);
    if (object.text(u"code"_s) != u"1"_s)
        return result;
    // accepted means only that code is "1". The details come from the nested data object.
    result.accepted = true;
    const JsonObject data = object.object(u"data"_s);
    result.ygname = data.text(u"ygname"_s);
    result.ygbm = data.text(u"ygbm"_s);
    result.kqname = data.text(u"kqname"_s);
    result.time = data.text(u"time"_s);
    result.status = data.text(u"status"_s);
    result.dataMsg = data.text(u"msg"_s);
    return result;
}

QString punchTimeText(const QDateTime& time)
{
    return time.toString(u"yyyy-MM-dd HH:mm:ss"_s);
}

QString clockText(const QDateTime& time, const QLocale& locale)
{
    const QDate d = time.date();
    const QTime t = time.time();
    const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    // Every part is zero-padded: the year to four digits (987 becomes 0987) and the rest to two
    // (hour 9 becomes 09). The weekday's short name comes from the given locale.
    return QStringLiteral("%1").arg(d.year(), 4, 10, QLatin1Char('0')) + u"年"_s + two(d.month()) +
           u"月"_s + two(d.day()) + u"日 ("_s +
           locale.dayName(d.dayOfWeek(), QLocale::ShortFormat) + u") "_s + two(t.hour()) + u"时"_s +
           two(t.minute()) + u"分"_s + two(t.second()) + u"秒"_s;
}

} // namespace shopshell::kq
