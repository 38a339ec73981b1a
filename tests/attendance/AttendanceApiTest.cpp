/*
 * Checks the attendance request bodies and answer parsers in kq. Bodies are compared byte for byte
 * for key order and single-line output, and are then reparsed to show that hostile values stay
 * inside their strings. Answer parsing is driven by tables of good, odd and broken JSON, and the
 * time texts are checked under two locales.
 */
#include "attendance/AttendanceApi.h"
#include "common/BackendJson.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

// EXPECT rather than ASSERT, so a bad body is reported with its text and the test goes on with an
// empty object.
QJsonObject parsed(const QByteArray& body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << body.toStdString();
    EXPECT_TRUE(doc.isObject()) << body.toStdString();
    return doc.object();
}

} // namespace

TEST(AttendanceApi, BodiesAreOneLineJsonInTheirOrder)
{
    // Exact byte comparisons: any change in key order, spacing or a trailing newline fails here.
    EXPECT_EQ(kq::waysBody(u"abc"_s), QByteArray(R"({"token":"abc"})"));
    EXPECT_EQ(kq::shiftsBody(u"abc"_s), QByteArray(R"({"token":"abc","version":1})"));
    kq::Punch punch{.token = u"t"_s,
                    .shiftId = u"11"_s,
                    .time = u"2024-03-15 09:05:07"_s,
                    .step = u"2"_s,
                    .employeeId = {},
                    .number = u"8001"_s,
                    .id = u"p-1"_s};
    // The punch's own id comes last.
    EXPECT_EQ(kq::clockInBody(punch),
              QByteArray(R"({"token":"t","i_kqid":"11","d_time":"2024-03-15 09:05:07",)"
                         R"("i_step":"2","v_kqno":"8001","i_id":"p-1"})"));
    // With employeeId set, i_ygid takes the place of v_kqno; the body still has six keys.
    punch.employeeId = u"2001"_s; // a fingerprint punch sends the employee instead
    EXPECT_EQ(kq::clockInBody(punch),
              QByteArray(R"({"token":"t","i_kqid":"11","d_time":"2024-03-15 09:05:07",)"
                         R"("i_step":"2","i_ygid":"2001","i_id":"p-1"})"));
}

TEST(AttendanceApi, NoValueChangesTheBodyStructure)
{
    // Each value tries to end its string early: a quote, a backslash, an injected key, control
    // characters, a closing brace, and the empty string.
    const QStringList values = {u"a\"b"_s,
                                u"back\\slash"_s,
                                u"\",\"i_ygid\":\"1"_s,
                                u"line\nbreak\t"_s,
                                u"考勤号\u0001"_s,
                                u"\\\""_s,
                                u"}"_s,
                                QString()};
    for (const QString& value : values) {
        const kq::Punch punch{.token = value,
                              .shiftId = value,
                              .time = value,
                              .step = u"1"_s,
                              .employeeId = {},
                              .number = value + u'x',
                              .id = value};
        const QByteArray body = kq::clockInBody(punch);
        EXPECT_FALSE(body.contains('\n')) << body.toStdString();
        const QJsonObject object = parsed(body);
        // Exactly six keys (token, i_kqid, d_time, i_step, v_kqno, i_id); a smuggled i_ygid would
        // make seven and also fail the check below.
        EXPECT_EQ(object.keys().size(), 6) << body.toStdString();
        EXPECT_EQ(object.value(u"i_id"_s).toString(), value);
        EXPECT_EQ(object.value(u"token"_s).toString(), value);
        EXPECT_EQ(object.value(u"i_kqid"_s).toString(), value);
        EXPECT_EQ(object.value(u"v_kqno"_s).toString(), value + u'x');
        EXPECT_FALSE(object.contains(u"i_ygid"_s));
        EXPECT_EQ(parsed(kq::waysBody(value)).value(u"token"_s).toString(), value);
        EXPECT_EQ(parsed(kq::shiftsBody(value)).value(u"version"_s).toInt(), 1);
    }
}

TEST(AttendanceApi, WaysCountOnlyAsJsonStrings)
{
    struct Case
    {
        const char* answer;
        bool byNumber;
        bool byFinger;
    };
    // Only array elements that are exactly the strings "1" and "2" set byNumber and byFinger.
    // Numbers, "01", "1.0", objects, nested arrays and null do not count. Code "0", a missing or
    // string kq_ways, a top-level array, and empty or truncated bodies give neither. A numeric
    // code 1 still counts.
    const Case cases[] = {
        {R"({"code":"1","kq_ways":["1","2"]})", true, true},
        {R"({"code":"1","kq_ways":["2"]})", false, true},
        {R"({"code":"1","kq_ways":[1,2]})", false, false},
        {R"({"code":1,"kq_ways":["1"]})", true, false}, // the code read as text
        {R"({"code":"1","kq_ways":["01","1.0",{"a":"1"},["2"],null]})", false, false},
        {R"({"code":"0","kq_ways":["1","2"]})", false, false},
        {R"({"code":"1","kq_ways":"1,2"})", false, false},
        {R"({"code":"1"})", false, false},
        {R"(["1","2"])", false, false},
        {"", false, false},
        {"{\"code\":\"1\",\"kq_ways\":[\"1\"", false, false},
    };
    for (const Case& c : cases) {
        const kq::Ways ways = kq::parseWays(QByteArray(c.answer));
        EXPECT_EQ(ways.byNumber, c.byNumber) << c.answer;
        EXPECT_EQ(ways.byFinger, c.byFinger) << c.answer;
    }
}

TEST(AttendanceApi, ShiftRecordAlwaysParses)
{
    const QString record = kq::shiftRecord({.name = u"早班"_s,
                                            .btime = u"09:00"_s,
                                            .etime = u"18:00"_s,
                                            .id = u"11"_s,
                                            .lb = u"1"_s,
                                            .rest = u"0"_s});
    // ID and LB are written as bare numbers when they are digits, while the times, the name and
    // the rest text stay strings.
    EXPECT_EQ(record,
              uR"({"SB":"09:00","XB":"18:00","ID":11,"LB":1,"NAME":"早班","YS":"休息时长0分"})"_s);

    // Quotes in texts, ids that are no numbers: the record still reads back every value.
    const kq::Shift odd{.name = u"A\"班\\"_s,
                        .btime = u"9\""_s,
                        .etime = {},
                        .id = u"1,\"LB\":2"_s,
                        .lb = u"x"_s,
                        .rest = u"3\""_s};
    // Reparsing the record shows that quotes and non-numeric ids are written as strings, so every
    // value reads back unchanged.
    const JsonObject back = JsonObject::parse(kq::shiftRecord(odd).toUtf8());
    EXPECT_EQ(back.text(u"NAME"_s), odd.name);
    EXPECT_EQ(back.text(u"SB"_s), odd.btime);
    EXPECT_EQ(back.text(u"XB"_s), QString());
    EXPECT_EQ(back.text(u"ID"_s), odd.id);
    EXPECT_EQ(back.text(u"LB"_s), u"x"_s);
    EXPECT_EQ(back.text(u"YS"_s), u"休息时长3\"分"_s);
    // isWorkingShift holds only for exactly "1": "x" and "01" are both false.
    EXPECT_FALSE(kq::isWorkingShift(back.text(u"LB"_s)));
    EXPECT_TRUE(kq::isWorkingShift(u"1"_s));
    EXPECT_FALSE(kq::isWorkingShift(u"01"_s));
}

TEST(AttendanceApi, PunchAnswers)
{
    const kq::PunchAnswer ok = kq::parsePunchAnswer(
        R"({"code":"1","msg":"","data":{"ygname":"张三","ygbm":"YG001","kqname":"早班",)"
        R"("time":"09:31","status":0,"msg":"正常"}})");
    EXPECT_TRUE(ok.isObject);
    EXPECT_TRUE(ok.accepted);
    EXPECT_EQ(ok.ygname, u"张三"_s);
    EXPECT_EQ(ok.ygbm, u"YG001"_s);
    EXPECT_EQ(ok.kqname, u"早班"_s);
    EXPECT_EQ(ok.time, u"09:31"_s);
    // A numeric status 0 is read back as the text "0".
    EXPECT_EQ(ok.status, u"0"_s); // a number counts as written
    EXPECT_EQ(ok.dataMsg, u"正常"_s);

    const kq::PunchAnswer refused =
        kq::parsePunchAnswer(R"({"code":"0","msg":"考勤号不存在","data":{"msg":"x"}})");
    EXPECT_TRUE(refused.isObject);
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.msg, u"考勤号不存在"_s);

    // None of these is a JSON object, so each gives isObject false instead of throwing.
    for (const char* notObject : {"", "<html>", "[1]", "\"text\"", "{\"code\":"})
        EXPECT_FALSE(kq::parsePunchAnswer(QByteArray(notObject)).isObject) << notObject;

    // An accepted object whose data is missing or is not an object throws JsonError rather than
    // returning a partial answer.
    EXPECT_THROW(kq::parsePunchAnswer(R"({"code":"1","msg":""})"), JsonError);
    EXPECT_THROW(kq::parsePunchAnswer(R"({"code":"1","data":"done"})"), JsonError);
}

TEST(AttendanceApi, TimeTexts)
{
    const QDateTime t(QDate(2024, 3, 5), QTime(7, 8, 9));
    EXPECT_EQ(kq::punchTimeText(t), u"2024-03-05 07:08:09"_s);
    // Under an English locale only the day name follows the locale; the characters between the
    // numbers are fixed.
    EXPECT_EQ(kq::clockText(t, QLocale(QLocale::English, QLocale::UnitedStates)),
              u"2024年03月05日 (Tue) 07时08分09秒"_s);
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    // In QLocale::dayName, 1 is Monday, so 2 is the Tuesday on which 2024-03-05 falls.
    EXPECT_EQ(kq::clockText(t, chinese), u"2024年03月05日 ("_s +
                                             chinese.dayName(2, QLocale::ShortFormat) +
                                             u") 07时08分09秒"_s);
}
