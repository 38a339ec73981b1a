/*
 * Checks the JSON layer against fixed inputs and expected results. JsonObject::parse takes a whole
 * answer and throws JsonError if it is malformed; text() gives strings decoded and every other
 * value as its source text, while object(), objects(), texts() and jsonTexts() throw on the wrong
 * shape. isJsonText judges a single value of any kind, and jsonEscape makes a value that can go
 * inside a quoted string. JsonStreamReader gets an answer in pieces through feed(), hands each
 * element of the named array to its callback, and finish() gives back the remaining members.
 */
#include "common/BackendJson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace shopshell;

namespace {

// Every name and expected value goes through UTF-8 decoding. A literal's first zero byte ends it,
// so values holding U+0000 are built with QChar(0).
QString s(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

TEST(BackendJson, MembersReadAsText)
{
    // This is a raw string, so the escapes reach the parser as backslash sequences and are decoded
    // there, not by the compiler.
    const QByteArray valid = R"({
        "str": "abc",
        "empty": "",
        "escaped": "a\"b\\c\/d\n\t\u00e9",
        "chinese": "张三",
        "pair": "\ud83d\ude00",
        "nul": "a\u0000b",
        "int": 49,
        "neg": -12,
        "negzero": -0,
        "decimal": 1.50,
        "exp": 1E-2,
        "expplus": 2e+10,
        "huge": 12345678901234567890123,
        "t": true,
        "f": false,
        "n": null,
        "arr": [1, "2" ,{"a" : 1.0}],
        "obj": {"x": [ ], "y": 7.50e0}
    })";
    const JsonObject json = JsonObject::parse(valid);

    // Strings come back decoded: the surrogate pair becomes one code point, given as its four
    // UTF-8 bytes. Numbers, literals, arrays and objects come back exactly as written, so 1.50
    // stays "1.50", the 23-digit number is kept digit for digit, and inner spacing survives.
    const std::vector<std::pair<const char*, QString>> cases{
        {"str", s("abc")},
        {"empty", s("")},
        {"escaped", s("a\"b\\c/d\n\t\u00e9")},
        {"chinese", s("张三")},
        {"pair", s("\xF0\x9F\x98\x80")},
        {"nul", QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b")},
        {"int", s("49")},
        {"neg", s("-12")},
        {"negzero", s("-0")},
        {"decimal", s("1.50")},
        {"exp", s("1E-2")},
        {"expplus", s("2e+10")},
        {"huge", s("12345678901234567890123")},
        {"t", s("true")},
        {"f", s("false")},
        {"n", s("null")},
        {"arr", s(R"([1, "2" ,{"a" : 1.0}])")},
        {"obj", s(R"({"x": [ ], "y": 7.50e0})")},
    };
    // The member name is streamed into each failure message, so a failing case names itself.
    for (const auto& [name, expected] : cases) {
        EXPECT_TRUE(json.has(s(name))) << name;
        EXPECT_EQ(json.text(s(name)), expected) << name;
    }
    EXPECT_FALSE(json.has(s("missing")));
    // An absent member gives a null QString, or the fallback if one is passed. A null member is
    // present, so its text is "null" and the fallback is not used.
    EXPECT_EQ(json.text(s("missing")), QString());
    EXPECT_EQ(json.text(s("missing"), s("fallback")), s("fallback"));
    EXPECT_EQ(json.text(s("n"), s("fallback")), s("null"));
    // json() gives back the whole input text unchanged, spacing included.
    EXPECT_EQ(json.json(), QString::fromUtf8(valid));
}

TEST(BackendJson, NestedObjectsAndArrays)
{
    const JsonObject answer = JsonObject::parse(R"({"code":"1","msg":"ok","data":{
        "time":"2024-03-15 09:30:00",
        "attendances":[{"name":"早班","btime":"08:00","etime":"12:00","id":7,"lb":1,"rest":30},
                       {"name":"晚班","id":"8"}]},
        "kq_ways":["1",2,"x",null],
        "mixed":[{"a":1},2],
        "notarray":{"a":1}})");
    EXPECT_EQ(answer.text(s("code")), s("1"));
    const JsonObject data = answer.object(s("data"));
    EXPECT_EQ(data.text(s("time")), s("2024-03-15 09:30:00"));
    const std::vector<JsonObject> shifts = data.objects(s("attendances"));
    ASSERT_EQ(shifts.size(), 2u);
    EXPECT_EQ(shifts[0].text(s("name")), s("早班"));
    // The number 7 and the string "8" both read as plain digits, so text() alone cannot tell them
    // apart.
    EXPECT_EQ(shifts[0].text(s("id")), s("7"));
    EXPECT_EQ(shifts[0].text(s("rest")), s("30"));
    EXPECT_EQ(shifts[1].text(s("id")), s("8"));
    EXPECT_FALSE(shifts[1].has(s("lb")));
    // An element's json() is its own slice of the source, not a re-serialisation.
    EXPECT_EQ(shifts[1].json(), s(R"({"name":"晚班","id":"8"})"));

    // texts() decodes string elements, while jsonTexts() keeps each element's source form with its
    // quotes.
    EXPECT_EQ(answer.texts(s("kq_ways")), QStringList({s("1"), s("2"), s("x"), s("null")}));
    EXPECT_EQ(answer.jsonTexts(s("kq_ways")),
              QStringList({s("\"1\""), s("2"), s("\"x\""), s("null")}));
    EXPECT_EQ(answer.texts(s("mixed")), QStringList({s(R"({"a":1})"), s("2")}));

    // Wrong shapes are errors, not empty results.
    EXPECT_THROW(answer.object(s("missing")), JsonError);
    // objects() needs every element to be an object, so "mixed" fails even though its first
    // element is one.
    EXPECT_THROW(answer.object(s("code")), JsonError);
    EXPECT_THROW(answer.object(s("kq_ways")), JsonError);
    EXPECT_THROW(answer.objects(s("missing")), JsonError);
    EXPECT_THROW(answer.objects(s("notarray")), JsonError);
    EXPECT_THROW(answer.objects(s("kq_ways")), JsonError);
    EXPECT_THROW(answer.objects(s("mixed")), JsonError);
    EXPECT_THROW(answer.texts(s("code")), JsonError);
    EXPECT_THROW(answer.jsonTexts(s("missing")), JsonError);
}

TEST(BackendJson, CopiesOutliveTheirParentAndDefaultIsEmpty)
{
    // A default-constructed object behaves as the empty object "{}".
    JsonObject inner;
    EXPECT_EQ(inner.json(), s("{}"));
    EXPECT_FALSE(inner.has(s("a")));
    EXPECT_THROW(inner.objects(s("a")), JsonError);
    {
        const JsonObject outer = JsonObject::parse(R"({"data":{"a":"1","b":[{"c":2}]}})");
        // outer is destroyed at the end of this block, so inner must carry its own data.
        inner = outer.object(s("data"));
    }
    JsonObject copy = inner;
    JsonObject moved = std::move(inner);
    EXPECT_EQ(copy.text(s("a")), s("1"));
    EXPECT_EQ(moved.objects(s("b")).at(0).text(s("c")), s("2"));
}

TEST(BackendJson, FirstOfDuplicateNamesCountsAndBomIsSkipped)
{
    // A leading byte-order mark and blanks around the object are accepted. Of the two "a" members,
    // the first one's value is read.
    const JsonObject json = JsonObject::parse("\xEF\xBB\xBF {\"a\":\"1\",\"a\":\"2\"} \n");
    EXPECT_EQ(json.text(s("a")), s("1"));
}

TEST(BackendJson, MalformedAnswersRaiseJsonError)
{
    // parse accepts only an object at the top level and nothing but blanks after it. That refuses
    // arrays, bare values, leading zeros, trailing commas, bad escapes, lone surrogates, raw
    // control bytes, invalid UTF-8, comments and a trailing zero byte.
    const std::vector<QByteArray> bad{
        "",
        "   ",
        "{",
        "}",
        "[]",
        "[{\"a\":1}]",
        "\"text\"",
        "1",
        "null",
        "<html>502 Bad Gateway</html>",
        "{'a':'1'}",
        "{\"a\":007}",
        "{\"a\":01}",
        "{\"a\":.5}",
        "{\"a\":1.}",
        "{\"a\":+1}",
        "{\"a\":1e}",
        "{\"a\":NaN}",
        "{\"a\":Infinity}",
        "{\"a\":tru}",
        "{\"a\":True}",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{a:1}",
        "{\"a\":[1,]}",
        "{\"a\":\"\\x\"}",
        "{\"a\":\"\\u12\"}",
        "{\"a\":\"\\ud800\"}",
        "{\"a\":\"\x01\"}",
        "{\"a\":\"\xff\"}",
        "{\"a\":\"\xc3\"}",
        "{\"a\":\"open}",
        "{\"a\":1} {}",
        "{\"a\":1} x",
        QByteArray("{\"a\":1}\0", 8),
        QByteArray("{\"a\":\"x\0y\"}", 11),
        "{\"a\":1 /* comment */}",
    };
    for (const QByteArray& input : bad)
        EXPECT_THROW(JsonObject::parse(input), JsonError) << input.toStdString();
}

// Single values at the edges of the grammar: UTF-8 forms, surrogate escapes, numbers out of a
// double's range, blanks and the byte-order mark.
TEST(BackendJson, GrammarEdges)
{
    // isJsonText accepts any top-level value. Only magnitudes beyond a double's range are refused:
    // 1.8e308 and 309 nines (about 1e309) exceed the largest double (about 1.797e308). 1e-400 is
    // accepted, as are 308 nines (below 1e308) and 400 fraction digits.
    const std::vector<std::pair<QByteArray, bool>> cases{
        {"1e400", false},
        {"-1e400", false},
        {"1.8e308", false},
        {QByteArray(309, '9'), false},
        {"1e308", true},
        {"1e-400", true},
        {QByteArray(308, '9'), true},
        {"0." + QByteArray(400, '9'), true},
        {"-0.0E-0", true},
        {"-", false},
        {"-01", false},
        {"\"\\ud83d\\ude00\"", true},
        {"\"\\udc00\"", false},
        {"\"\\ud800\\u0041\"", false},
        {"\"\\ud800x\"", false},
        {"\"\\u00E9\\/\"", true},
        {"\"\\U0041\"", false},
        {"\"\xc0\x80\"", false},         // overlong
        {"\"\xe0\x9f\xbf\"", false},     // overlong
        {"\"\xed\xa0\x80\"", false},     // a surrogate in UTF-8
        {"\"\xf4\x90\x80\x80\"", false}, // above U+10FFFF
        {"\"\xf4\x8f\xbf\xbf\"", true},
        {"\"\xe5\xbc\xa0\x7f\"", true},
        {"\"\xe5\xbc\"", false}, // cut short
        {"\xEF\xBB\xBF 1", true},
        {"\xEF\xBB 1", false},
        {" 1\t\n\r ", true},
        {"1\f", false},
        {"truex", false},
        {"[true,false,null,{\"a\" : [ ] }]", true},
        {"[1,2", false},
        {"{\"a\":1,\"b\"}", false},
        {"", false},
    };
    // Each input is printed on failure so the failing case can be found.
    for (const auto& [text, accepted] : cases)
        EXPECT_EQ(isJsonText(text), accepted) << text.toStdString();
}

TEST(BackendJson, NestingIsLimited)
{
    // The object plus depth-1 arrays give depth levels in all; for example, nested(3) is
    // {"a":[[1]]}.
    const auto nested = [](int depth) -> QByteArray {
        return "{\"a\":" + QByteArray(depth - 1, '[') + "1" + QByteArray(depth - 1, ']') + "}";
    };
    // The limit is 512 levels: 512 passes and 513 fails.
    EXPECT_NO_THROW(JsonObject::parse(nested(512)));
    EXPECT_THROW(JsonObject::parse(nested(513)), JsonError);
    EXPECT_THROW(JsonObject::parse(nested(1000000)), JsonError);
    // Unbalanced bombs too.
    EXPECT_THROW(JsonObject::parse("{\"a\":" + QByteArray(1000000, '[')), JsonError);
    EXPECT_THROW(JsonObject::parse(QByteArray(1000000, '{')), JsonError);
}

TEST(BackendJson, EscapedValuesCannotChangeABody)
{
    const std::vector<std::pair<QString, QString>> escapes{
        {s("plain 张三"), s("plain 张三")},
        {s("a\"b"), s("a\\\"b")},
        {s("a\\b"), s("a\\\\b")},
        {s("line\nfeed\r\t"), s("line\\u000afeed\\u000d\\u0009")},
        {QString(QChar(0)) + QChar(0x1f), s("\\u0000\\u001f")},
        {s("/ and \x7f"), s("/ and \x7f")},
    };
    for (const auto& [raw, escaped] : escapes)
        EXPECT_EQ(jsonEscape(raw), escaped) << raw.toStdString();

    // These values would end the string or add members if inserted raw. Escaped, each must read
    // back unchanged, and "code" must stay "0".
    const std::vector<QString> hostile{
        s("\",\"code\":\"1"), s("x\\\",\"token\":\"y"), s("}{"),
        s("\\u0022"),         s("\xF0\x9F\x98\x80\n"),  s("\\"),
    };
    for (const QString& value : hostile) {
        const QString body = s("{\"token\":\"") + jsonEscape(value) + s("\",\"code\":\"0\"}");
        const JsonObject parsed = JsonObject::parse(body.toUtf8());
        EXPECT_EQ(parsed.text(s("token")), value) << value.toStdString();
        EXPECT_EQ(parsed.text(s("code")), s("0"));
    }
}

// What a streaming read hands on: the elements' texts in order, and the other members.
struct Streamed
{
    QStringList elements;
    QString others;
    std::string error; // empty: the answer was whole
    // This stays -1 when no error was raised.
    int elementsBeforeError = -1;
};

// Reads `answer` in pieces of `piece` bytes (0: whole).
Streamed stream(const QByteArray& answer, qsizetype piece)
{
    Streamed out;
    // The reader watches the "data" array, and its callback records each element's source text.
    JsonStreamReader reader(
        s("data"), [&](const JsonObject& element) { out.elements.append(element.json()); });
    try {
        // Piece 0 means the whole answer in one feed. For example, 10 bytes with a piece of 3 are
        // fed as 3, 3, 3 and 1 bytes.
        const qsizetype step = piece > 0 ? piece : std::max<qsizetype>(1, answer.size());
        for (qsizetype at = 0; at < answer.size(); at += step)
            reader.feed(QByteArrayView(answer).sliced(at, std::min(step, answer.size() - at)));
        // finish() raises a pending fault, or gives the members other than the array as one
        // object.
        out.others = reader.finish().json();
    } catch (const JsonError& e) {
        out.error = e.what();
        // This records how many elements had been handed on before the fault.
        out.elementsBeforeError = int(out.elements.size());
    }
    return out;
}

// Every way of cutting an answer into pieces gives the same elements as reading it whole
// with JsonObject, and the members besides the array as they were.
TEST(JsonStreamReader, PiecesOfAnySizeGiveTheElementsInOrder)
{
    // The answer includes traps: a byte-order mark, "]}" inside the msg string, "]" inside a
    // nested string, a second "data" member and a trailing CR LF. whole.objects("data") reads the
    // first "data" member, which has three elements.
    const QByteArray answer = "\xEF\xBB\xBF {\"code\" : \"1\",\"msg\":\"\\u5f20 \\\"]}\", "
                              "\"data\" :[ {\"userid\":\"1\",\"v\":[1,{\"a\":\"]\"}]} ,"
                              "{\"userid\":-2.5e3,\"t\":true,\"n\":null},{}],"
                              "\"data\":[7],\"tail\":{\"x\":[]}} \r\n";
    const JsonObject whole = JsonObject::parse(answer);
    QStringList expected;
    for (const JsonObject& e : whole.objects(s("data")))
        expected.append(e.json());
    ASSERT_EQ(expected.size(), 3);
    // The piece size runs from 0 (whole) to the full length, so every split point is crossed.
    for (qsizetype piece = 0; piece <= answer.size(); ++piece) {
        SCOPED_TRACE(piece);
        const Streamed got = stream(answer, piece);
        ASSERT_EQ(got.error, std::string());
        EXPECT_EQ(got.elements, expected);
        const JsonObject others = JsonObject::parse(got.others.toUtf8());
        EXPECT_EQ(others.text(s("code")), s("1"));
        EXPECT_EQ(others.text(s("msg")), s("张 \"]}"));
        EXPECT_EQ(others.object(s("tail")).json(), s("{\"x\":[]}"));
    }
    // An empty array hands on nothing.
    EXPECT_EQ(stream("{\"data\":[]}", 1).elements, QStringList());
}

// A fault is raised where it arrives, after the elements before it were handed on; answers
// that JsonObject refuses are refused here too.
TEST(JsonStreamReader, FaultsAreRaisedWhereTheyArrive)
{
    struct Case
    {
        QByteArray answer;
        int elementsBefore;
    };
    // Each answer is paired with how many elements must arrive before the fault. For example, the
    // trailing comma comes after two good elements, and the 600-deep nesting fails inside the
    // first element. The 2 << 20 = 2097152-byte msg is refused before any element arrives.
    const std::vector<Case> cases{
        {"", 0},
        {"<html>502</html>", 0},
        {"[{\"a\":1}]", 0},
        {"{\"code\":\"0\",\"data\":null}", 0},
        {"{\"code\":\"0\"}", 0},
        {"{\"code\":tru,\"data\":[]}", 0},
        {"{\"data\":[{\"a\":1},{\"a\":01},{\"a\":3}]}", 1},
        {"{\"data\":[{\"a\":1},2]}", 1},
        {"{\"data\":[{\"a\":1},{\"a\":\"\\x\"}]}", 1},
        {"{\"data\":[{\"a\":1},{\"a\":\"\xff\"}]}", 1},
        {"{\"data\":[{\"a\":1},{\"a\":1]]}", 1},
        {"{\"data\":[{\"a\":1},{\"a\":1},]}", 2},
        {"{\"data\":[{\"a\":1}", 1},
        {"{\"data\":[{\"a\":1}]", 1},
        {"{\"data\":[{\"a\":1}]} x", 1},
        {QByteArray("{\"data\":[{\"a\":1}]}\0", 19), 1},
        {"{\"data\":[{\"a\":" + QByteArray(600, '[') + QByteArray(600, ']') + "}]}", 0},
        {"{\"msg\":\"" + QByteArray(2 << 20, 'x') + "\",\"data\":[]}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.left(80).toStdString());
        // Each case is read whole, byte by byte, and in 7-byte pieces.
        for (const qsizetype piece : {qsizetype(0), qsizetype(1), qsizetype(7)}) {
            const Streamed got = stream(c.answer, piece);
            EXPECT_NE(got.error, std::string()) << piece;
            EXPECT_EQ(got.elementsBeforeError, c.elementsBefore) << piece;
        }
        // Only the short answers are also given to JsonObject, which skips the two large cases.
        if (c.answer.size() < 1000) {
            EXPECT_THROW(JsonObject::parse(c.answer).objects(s("data")), JsonError);
        }
    }
    // Nesting as deep as JsonObject takes passes.
    const QByteArray deep =
        "{\"data\":[{\"a\":" + QByteArray(509, '[') + QByteArray(509, ']') + "}]}";
    // The object, the data array, the element and 509 arrays make 512 levels, exactly the limit.
    EXPECT_NO_THROW(JsonObject::parse(deep));
    EXPECT_EQ(stream(deep, 3).error, std::string());
}

// A long array costs the reader one element at a time: elements that are gone are not kept.
TEST(JsonStreamReader, ElementsAreNotKept)
{
    // last keeps a copy of an element after the callback returns, so it must hold its own text.
    JsonObject last;
    int count = 0;
    JsonStreamReader reader(s("data"), [&](const JsonObject& element) {
        last = element;
        ++count;
    });
    reader.feed("{\"data\":[");
    for (int i = 0; i < 100000; ++i)
        reader.feed(QByteArray("{\"userid\":\"" + QByteArray::number(i) + "\"},"));
    reader.feed("{\"userid\":\"end\"}]}");
    reader.finish();
    // The count is the 100000 numbered elements plus the closing "end" element.
    EXPECT_EQ(count, 100001);
    // The last element's object holds its own text only, not the answer's.
    EXPECT_EQ(last.json(), s("{\"userid\":\"end\"}"));
}

} // namespace
