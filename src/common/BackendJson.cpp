/*
 * Checks and reads backend JSON answers without building a tree of values. Grammar validates a
 * whole text in one non-recursive pass and reports its deepest nesting. JsonObject then keeps the
 * raw bytes and, per object, only the byte offsets of its own members; nested objects and arrays
 * are indexed by the unnamed-namespace scanners only when asked for. JsonStreamReader is a state
 * machine fed in chunks: each element of one named array member is buffered, parsed as a
 * JsonObject and handed to a callback, while the other members are collected and parsed by
 * finish(). jsonEscape produces the inside of a string literal for request bodies.
 */
#include "BackendJson.h"

#include "common/HexDigit.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string_view>
#include <utility>

namespace shopshell {
namespace {

// Deeper nesting than any backend answer has; deeper input is refused, not recursed into.
constexpr int kMaxDepth = 512;
// What a streamed answer may hold besides its array.
constexpr qsizetype kMaxOtherMembersBytes = 1 << 20;

// Every parse fault goes through here, so all such messages share the "malformed JSON: " prefix.
[[noreturn]] void malformed(const char* what)
{
    throw JsonError(std::string("malformed JSON: ") + what);
}

bool isSpace(char c)
{
    // Only the four JSON blanks count; vertical tab or form feed is not a blank here, so the
    // grammar check refuses them.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The characters of a number or of true/false/null (the grammar is checked elsewhere).
bool isTokenChar(char c)
{
    // Broader than the grammar (any letter passes), so it only finds where a token ends; whether
    // the token is valid is decided by Grammar.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
}

// The scanners below walk text that the grammar check has already accepted; every step
// still checks its bounds, so a disagreement ends in JsonError, never out of bounds.
qsizetype skipSpace(const char* p, qsizetype pos, qsizetype end)
{
    while (pos < end && isSpace(p[pos]))
        ++pos;
    return pos;
}

// The position after the string literal that starts at `pos`: after the first quote that
// is not escaped, that is, not after an odd run of backslashes.
qsizetype skipString(const char* p, qsizetype pos, qsizetype end)
{
    // The backslash count below never reaches back past `first`, so the opening quote is never
    // taken for an escaped one.
    const qsizetype first = pos + 1;
    pos = first;
    while (pos < end) {
        // memchr jumps from one candidate quote to the next instead of testing each byte.
        const void* quote = std::memchr(p + pos, '"', std::size_t(end - pos));
        if (!quote)
            break;
        const qsizetype at = static_cast<const char*>(quote) - p;
        qsizetype backslashes = 0;
        // Counts the backslashes just before the quote: in "a\"b" one backslash escapes the quote
        // and the scan goes on; in "a\\" two backslashes escape each other, so that quote ends the
        // string.
        while (at - backslashes > first && p[at - backslashes - 1] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return at + 1;
        pos = at + 1;
    }
    malformed("unterminated string");
}

// The position after the value that starts at `pos`.
qsizetype skipValue(const char* p, qsizetype pos, qsizetype end)
{
    if (pos >= end)
        malformed("value expected");
    const char first = p[pos];
    if (first == '"')
        return skipString(p, pos, end);
    // Only brackets are counted, and strings are skipped whole so brackets inside them do not
    // count; matching pairs are left to the earlier grammar check.
    if (first == '{' || first == '[') {
        int depth = 0;
        while (pos < end) {
            const char c = p[pos];
            if (c == '"') {
                pos = skipString(p, pos, end);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0)
                    return pos + 1;
            }
            ++pos;
        }
        malformed("unterminated value");
    }
    // A scalar ends at the first non-token character, e.g. for `12,` the scan stops at the comma.
    const qsizetype start = pos;
    while (pos < end && isTokenChar(p[pos]))
        ++pos;
    if (pos == start)
        malformed("unexpected character");
    return pos;
}

// The grammar check of JSON text (RFC 8259 in UTF-8, an optional byte-order mark first), in
// one pass, without recursion and without building anything. It takes what nlohmann's
// acceptor takes (the fuzz target holds the two to the same answers), several times faster:
// a 1.5 KB template answer is read in a tight loop instead of one character at a time into
// a token buffer.
class Grammar
{
public:
    // The bytes are read as unsigned so the comparisons with 0x80 and above in utf8() and string()
    // work.
    Grammar(const char* begin, const char* end)
        : m_p(reinterpret_cast<const unsigned char*>(begin)),
          m_end(reinterpret_cast<const unsigned char*>(end))
    {
    }

    // Whether the text is one JSON value with blanks around it; `depth` is then the deepest
    // nesting of objects and arrays in it.
    bool accept(int& depth)
    {
        depth = 0;
        // The mark is skipped only on this scanner's own pointer; callers that index the text skip
        // it again themselves.
        if (m_end - m_p >= 3 && m_p[0] == 0xEF && m_p[1] == 0xBB && m_p[2] == 0xBF)
            m_p += 3;
        // This stack replaces recursion, so deep input cannot exhaust the call stack; its size is
        // the current nesting level.
        std::vector<unsigned char> open; // '{' or '[' of each container around the value
        space();
        for (;;) {
            // A value.
            if (m_p == m_end)
                return false;
            const unsigned char c = *m_p;
            if (c == '{' || c == '[') {
                ++m_p;
                // Depth counts the container being opened, so `[[1]]` gives 2 and an empty `{}`
                // still gives 1.
                depth = std::max(depth, int(open.size()) + 1);
                space();
                // An empty container closes at once and is then treated like any finished value.
                if (m_p < m_end && *m_p == (c == '{' ? '}' : ']')) {
                    ++m_p;
                } else {
                    open.push_back(c);
                    // After a non-empty '{' the first member name and its colon are consumed here,
                    // so the loop continues with that member's value.
                    if (c == '{' && !memberName())
                        return false;
                    continue;
                }
            } else if (c == '"') {
                if (!string())
                    return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!number())
                    return false;
            } else if (!word("true") && !word("false") && !word("null")) {
                return false;
            }
            // After a value: the containers it ends, then the next value.
            for (;;) {
                space();
                if (open.empty())
                    return m_p == m_end;
                if (m_p == m_end)
                    return false;
                const bool inObject = open.back() == '{';
                if (*m_p == ',') {
                    ++m_p;
                    space();
                    if (inObject && !memberName())
                        return false;
                    break;
                }
                // Anything but ',' or the closer that fits the innermost container is refused, so
                // `[1}` fails.
                if (*m_p != (inObject ? '}' : ']'))
                    return false;
                ++m_p;
                open.pop_back();
            }
        }
    }

private:
    void space()
    {
        while (m_p < m_end && isSpace(char(*m_p)))
            ++m_p;
    }

    bool word(std::string_view w)
    {
        // The length test comes first, so memcmp never reads past m_end.
        if (std::size_t(m_end - m_p) < w.size() || std::memcmp(m_p, w.data(), w.size()) != 0)
            return false;
        m_p += w.size();
        return true;
    }

    // `"name"`, blanks, ':', blanks.
    bool memberName()
    {
        if (m_p == m_end || *m_p != '"' || !string())
            return false;
        space();
        if (m_p == m_end || *m_p != ':')
            return false;
        ++m_p;
        space();
        return true;
    }

    // The four hex digits after "\u" at m_p (which is at the 'u').
    int unicodeEscape()
    {
        // Five bytes are needed: the 'u' itself and its four hex digits; a negative value from
        // hexDigitValue ends the escape.
        if (m_end - m_p < 5)
            return -1;
        int value = 0;
        for (int i = 1; i <= 4; ++i) {
            const int digit = hexDigitValue(char(m_p[i]));
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        m_p += 5;
        return value;
    }

    bool escape() // m_p is after the backslash
    {
        if (m_p == m_end)
            return false;
        switch (*m_p) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            ++m_p;
            return true;
        case 'u': {
            const int unit = unicodeEscape();
            // A low surrogate cannot stand first; values outside D800–DFFF are complete as they
            // are.
            if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
                return false;
            if (unit < 0xD800 || unit > 0xDBFF)
                return true;
            // A high surrogate needs its low one next.
            if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
                return false;
            ++m_p;
            const int low = unicodeEscape();
            return low >= 0xDC00 && low <= 0xDFFF;
        }
        default:
            return false;
        }
    }

    // One UTF-8 sequence at m_p (its lead byte is 0x80 or above): well-formed, shortest
    // form, no surrogates, at most U+10FFFF.
    bool utf8()
    {
        const unsigned char lead = *m_p;
        int length = 0;
        unsigned char low = 0x80, high = 0xBF; // the range of the second byte
        // The byte ranges follow the UTF-8 table: C0/C1 and the narrowed second bytes after E0 and
        // F0 refuse overlong forms, ED refuses surrogates, and F4 caps at U+10FFFF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        // Both the sequence's length and its second byte are checked before the remaining
        // continuation bytes.
        if (m_end - m_p < length || m_p[1] < low || m_p[1] > high)
            return false;
        for (int i = 2; i < length; ++i) {
            if (m_p[i] < 0x80 || m_p[i] > 0xBF)
                return false;
        }
        m_p += length;
        return true;
    }

    bool string() // m_p is at the opening quote
    {
        ++m_p;
        for (;;) {
            // Plain printable ASCII, the bulk of any answer, in a tight loop.
            while (m_p < m_end && *m_p >= 0x20 && *m_p < 0x80 && *m_p != '"' && *m_p != '\\')
                ++m_p;
            if (m_p == m_end)
                return false;
            const unsigned char c = *m_p;
            if (c == '"') {
                ++m_p;
                return true;
            }
            if (c == '\\') {
                ++m_p;
                if (!escape())
                    return false;
            } else if (c < 0x20 || !utf8()) {
                return false;
            }
        }
    }

    static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

    bool number()
    {
        const unsigned char* const start = m_p;
        if (*m_p == '-')
            ++m_p;
        if (m_p == m_end || !digit(*m_p))
            return false;
        const unsigned char* const integer = m_p;
        // A leading zero takes no further digits: for `01` this function accepts `0`, and the
        // caller then refuses the `1` that follows it.
        if (*m_p == '0') {
            ++m_p;
        } else {
            while (m_p < m_end && digit(*m_p))
                ++m_p;
        }
        const std::ptrdiff_t integerDigits = m_p - integer;
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            if (m_p == m_end || !digit(*m_p))
                return false;
            while (m_p < m_end && digit(*m_p))
                ++m_p;
        }
        bool exponent = false;
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            exponent = true;
            ++m_p;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (m_p == m_end || !digit(*m_p))
                return false;
            while (m_p < m_end && digit(*m_p))
                ++m_p;
        }
        // A number too large for a double is refused (below 309 integer digits and without
        // an exponent none is).
        if (!exponent && integerDigits < 309)
            return true;
        // The C locale is created once and used so '.' is read as the decimal point whatever the
        // process locale is; e.g. 1e308 stays finite and is accepted, while 1e400 becomes infinity
        // and is refused.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        const std::string text(reinterpret_cast<const char*>(start), std::size_t(m_p - start));
        return std::isfinite(strtod_l(text.c_str(), nullptr, cLocale));
    }

    const unsigned char* m_p;
    const unsigned char* const m_end;
};

// A string literal (quotes included) decoded; one without escapes is taken as it stands
// (the grammar check has checked its UTF-8), the others are decoded by nlohmann.
QString decodeString(const char* literal, qsizetype size)
{
    // A literal needs at least its two quotes.
    if (size < 2)
        malformed("bad string");
    // With no backslash between the quotes the bytes are the text itself, so no decoding is
    // needed.
    if (!std::memchr(literal + 1, '\\', size_t(size - 2)))
        return QString::fromUtf8(literal + 1, size - 2);
    try {
        // The literal is parsed as a whole JSON document whose single value is a string, which
        // decodes every escape and surrogate pair.
        const auto decoded = nlohmann::json::parse(std::string_view(literal, size_t(size)));
        const auto& text = decoded.get_ref<const std::string&>();
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    } catch (const nlohmann::json::exception&) {
        malformed("bad string");
    }
}

// Whether the name literal [literal, literal + size) reads as `name` (UTF-8).
bool sameName(const char* literal, qsizetype size, const QByteArray& nameUtf8, const QString& name)
{
    // Too short to be a quoted literal, so it cannot match any name.
    if (size < 2)
        return false;
    if (!std::memchr(literal + 1, '\\', size_t(size - 2)))
        return QByteArrayView(literal + 1, size - 2) == QByteArrayView(nameUtf8);
    return decodeString(literal, size) == name;
}

struct Member
{
    // Byte offsets into Impl::raw; 32 bits suffice because parse() refuses answers of 4 GB or
    // more, and a Member takes 16 bytes.
    quint32 nameBegin; // the name's literal, quotes included
    quint32 nameEnd;
    quint32 valueBegin; // the value's text as written
    quint32 valueEnd;
};

} // namespace

struct JsonObject::Impl
{
    QByteArray raw; // the whole answer, shared by every object taken from it
    // The object's own text from '{' through '}', which json() returns as written.
    quint32 begin = 0;
    quint32 end = 0;
    std::vector<Member> members; // in order

    // Reads the members of the object that starts at `at`.
    void index(qsizetype at)
    {
        const char* p = raw.constData();
        const qsizetype size = raw.size();
        begin = quint32(at);
        // `at` is the '{', so the scan for blanks starts one byte after it.
        qsizetype pos = skipSpace(p, at + 1, size);
        if (pos < size && p[pos] == '}') {
            end = quint32(pos + 1);
            return;
        }
        for (;;) {
            pos = skipSpace(p, pos, size);
            if (pos >= size || p[pos] != '"')
                malformed("member name expected");
            const qsizetype nameBegin = pos;
            pos = skipString(p, pos, size);
            const qsizetype nameEnd = pos;
            pos = skipSpace(p, pos, size);
            if (pos >= size || p[pos] != ':')
                malformed("':' expected");
            pos = skipSpace(p, pos + 1, size);
            const qsizetype valueBegin = pos;
            // A member's value is only skipped and its bounds recorded; a nested object is indexed
            // when object() or objects() asks for it.
            pos = skipValue(p, pos, size);
            members.push_back(
                {quint32(nameBegin), quint32(nameEnd), quint32(valueBegin), quint32(pos)});
            pos = skipSpace(p, pos, size);
            if (pos < size && p[pos] == ',') {
                ++pos;
                continue;
            }
            // Anything but ',' or '}' after a value is a fault, even though the grammar check
            // should already have refused it.
            if (pos >= size || p[pos] != '}')
                malformed("'}' expected");
            end = quint32(pos + 1);
            return;
        }
    }

    // The first member of that name, or nullptr.
    const Member* member(const QString& name) const
    {
        // The name is encoded once per lookup; the scan is linear and stops at the first match,
        // which is why the first of duplicate names counts.
        const QByteArray utf8 = name.toUtf8();
        const char* p = raw.constData();
        for (const Member& m : members) {
            if (sameName(p + m.nameBegin, m.nameEnd - m.nameBegin, utf8, name))
                return &m;
        }
        return nullptr;
    }

    // A value's first byte tells its kind: '{' object, '[' array, '"' string, anything else a
    // number or word.
    char first(const Member& m) const { return raw.at(m.valueBegin); }

    QString rawText(quint32 from, quint32 to) const
    {
        return QString::fromUtf8(raw.constData() + from, to - from);
    }

    QString asText(quint32 from, quint32 to) const
    {
        // Only strings are decoded; numbers and the words true/false/null come back exactly as
        // written.
        return raw.at(from) == '"' ? decodeString(raw.constData() + from, to - from)
                                   : rawText(from, to);
    }

    // The new object gets the same answer text and indexes the object at `at`, so its offsets stay
    // absolute positions in that text.
    JsonObject objectAt(quint32 at) const
    {
        JsonObject result;
        result.d = std::make_unique<Impl>();
        result.d->raw = raw;
        result.d->index(at);
        return result;
    }

    // Calls visit(begin, end) for each element of the array member `name`.
    template <typename Visit> void forEachElement(const QString& name, Visit visit) const
    {
        const Member* m = member(name);
        if (!m || first(*m) != '[')
            throw JsonError("JSON member \"" + name.toStdString() + "\" is not an array");
        const char* p = raw.constData();
        const qsizetype last = m->valueEnd;
        // Element scanning is bounded by the array's own end, not by the end of the whole answer.
        qsizetype pos = skipSpace(p, m->valueBegin + 1, last);
        if (pos < last && p[pos] == ']')
            return;
        for (;;) {
            pos = skipSpace(p, pos, last);
            const qsizetype elementBegin = pos;
            pos = skipValue(p, pos, last);
            visit(quint32(elementBegin), quint32(pos));
            pos = skipSpace(p, pos, last);
            if (pos < last && p[pos] == ',') {
                ++pos;
                continue;
            }
            // Anything but a comma here can only be the array's ']', so the walk is complete.
            return;
        }
    }
};

JsonObject::JsonObject() = default;
JsonObject::~JsonObject() = default;
// Copying duplicates the whole Impl, the member index included, so the copy can be changed and
// destroyed on its own.
JsonObject::JsonObject(const JsonObject& other)
    : d(other.d ? std::make_unique<Impl>(*other.d) : nullptr)
{
}
JsonObject& JsonObject::operator=(const JsonObject& other)
{
    if (this != &other)
        d = other.d ? std::make_unique<Impl>(*other.d) : nullptr;
    return *this;
}
// A moved-from object has a null d and then acts as a default one: has() is false, text() gives
// the fallback and json() gives "{}".
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;

JsonObject JsonObject::parse(const QByteArray& json)
{
    // Offsets are kept as quint32, so any text that could not be addressed that way is refused up
    // front.
    if (json.size() >= qsizetype(UINT32_MAX))
        throw JsonError("JSON answer of 4 GB or more");
    // The grammar is checked without recursion, so any depth and size is safe here; the
    // depth is limited after it.
    const char* p = json.constData();
    const qsizetype size = json.size();
    int depth = 0;
    // The full grammar check runs first, so the scanners used by index() only ever walk valid
    // text; the depth limit is applied only after the text is known to be valid.
    if (!Grammar(p, p + size).accept(depth))
        throw JsonError("malformed JSON");
    if (depth > kMaxDepth)
        throw JsonError("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
    // Grammar skipped the mark only for itself, so the offset of the root value is found again
    // here.
    qsizetype pos = json.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    pos = skipSpace(p, pos, size);
    if (pos >= size || p[pos] != '{')
        throw JsonError("JSON answer is not an object");
    JsonObject result;
    result.d = std::make_unique<Impl>();
    result.d->raw = json;
    result.d->index(pos);
    // `end` is just past the root's '}'; only blanks may follow it.
    if (skipSpace(p, result.d->end, size) != size)
        malformed("text after the value");
    return result;
}

bool isJsonText(QByteArrayView text)
{
    int depth = 0;
    // The depth is not used, so text of any nesting is accepted.
    return Grammar(text.data(), text.data() + text.size()).accept(depth);
}

bool JsonObject::has(const QString& name) const
{
    // A default or moved-from object has no members.
    return d && d->member(name);
}

QString JsonObject::text(const QString& name, const QString& fallback) const
{
    const Member* m = d ? d->member(name) : nullptr;
    // A present member is returned even when its value is null or empty; the fallback is used only
    // when the name is absent.
    return m ? d->asText(m->valueBegin, m->valueEnd) : fallback;
}

JsonObject JsonObject::object(const QString& name) const
{
    const Member* m = d ? d->member(name) : nullptr;
    // A missing member and a member of another kind give the same error.
    if (!m || d->first(*m) != '{')
        throw JsonError("JSON member \"" + name.toStdString() + "\" is not an object");
    return d->objectAt(m->valueBegin);
}

std::vector<JsonObject> JsonObject::objects(const QString& name) const
{
    // Without any answer text the member is treated as missing, which gives the same error a
    // missing array does.
    if (!d)
        throw JsonError("JSON member \"" + name.toStdString() + "\" is not an array");
    std::vector<JsonObject> result;
    // A non-object element throws in the middle of the walk, and the objects collected so far are
    // discarded with `result`.
    d->forEachElement(name, [&](quint32 begin, quint32) {
        if (d->raw.at(begin) != '{')
            throw JsonError("JSON member \"" + name.toStdString() +
                            "\" holds an element that is not an object");
        result.push_back(d->objectAt(begin));
    });
    return result;
}

QStringList JsonObject::texts(const QString& name) const
{
    if (!d)
        throw JsonError("JSON member \"" + name.toStdString() + "\" is not an array");
    QStringList result;
    d->forEachElement(name,
                      [&](quint32 begin, quint32 end) { result.append(d->asText(begin, end)); });
    return result;
}

QStringList JsonObject::jsonTexts(const QString& name) const
{
    if (!d)
        throw JsonError("JSON member \"" + name.toStdString() + "\" is not an array");
    QStringList result;
    d->forEachElement(name,
                      [&](quint32 begin, quint32 end) { result.append(d->rawText(begin, end)); });
    return result;
}

QString JsonObject::json() const
{
    // A default or moved-from object reads as an empty object.
    return d ? d->rawText(d->begin, d->end) : QStringLiteral("{}");
}

// Where the streaming reader is in the answer.
enum class JsonStreamReader::State : unsigned char
{
    Bom,          // a UTF-8 byte-order mark may come
    BeforeRoot,   // '{'
    ObjectStart,  // a member name or '}'
    MemberStart,  // a member name (after ',')
    AfterName,    // ':'
    BeforeValue,  // a member's value
    // Member names are also read in this state, with m_valueIsName set, so they share the
    // buffering and string tracking of values.
    Value,        // inside a value (or a member name)
    AfterValue,   // ',' or '}'
    ArrayStart,   // an element or ']'
    ElementStart, // an element (after ',')
    AfterElement, // ',' or ']'
    Done,         // only blanks
};

// m_arrayNameUtf8 is built from m_arrayName, which works because m_arrayName is declared first and
// is therefore initialized first.
JsonStreamReader::JsonStreamReader(QString arrayName, ElementHandler onElement)
    : m_arrayName(std::move(arrayName)), m_arrayNameUtf8(m_arrayName.toUtf8()),
      m_onElement(std::move(onElement)), m_state(State::Bom)
{
}

JsonStreamReader::~JsonStreamReader() = default;

void JsonStreamReader::fail(const char* what)
{
    // m_failed is set here as well because finish() calls fail() without the catch that feed()
    // has.
    m_failed = true;
    malformed(what);
}

void JsonStreamReader::feed(QByteArrayView bytes)
{
    if (m_failed)
        throw JsonError("malformed JSON: the answer was refused before");
    // Bytes are counted before they are checked, so a chunk that is refused still counts in
    // received().
    m_received += bytes.size();
    try {
        step(bytes.data(), bytes.size());
    } catch (...) {
        // Any exception, an error from onElement included, leaves the reader refusing all further
        // input.
        m_failed = true;
        throw;
    }
}

JsonObject JsonStreamReader::finish()
{
    if (m_failed)
        throw JsonError("malformed JSON: the answer was refused before");
    // The root object's closing '}' must have been read.
    if (m_state != State::Done)
        fail("the answer ends before its end");
    if (!m_arraySeen)
        throw JsonError("JSON member \"" + m_arrayName.toStdString() + "\" is not an array");
    // The kept members are parsed again as a whole object, e.g. `"total":3,"next":null` becomes
    // `{"total":3,"next":null}`, which also applies JsonObject's own checks to them.
    return JsonObject::parse('{' + m_members + '}');
}

// Starts a value (or, with m_valueIsName, a member name) with its first character.
void JsonStreamReader::beginValue(char c, bool element)
{
    // All per-value state is reset, because the previous value may have ended partway through a
    // chunk.
    m_valueIsElement = element;
    m_value.clear();
    m_value.append(c);
    m_inString = false;
    m_escaped = false;
    m_scalar = false;
    m_depth = 0;
    if (c == '"') {
        m_inString = true;
    } else if (c == '{' || c == '[') {
        m_depth = 1;
        // Levels already open count toward the limit: the root object for a member's value, and
        // the root plus the array for an element, so an element's '{' starts at level 3.
        if ((element ? 2 : 1) + m_depth > kMaxDepth)
            fail("nested too deep");
    } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
        // A scalar is recognised only by its first character here; the whole token is checked by
        // Grammar in endValue().
        m_scalar = true;
    } else {
        fail("unexpected character");
    }
    m_state = State::Value;
}

// A value (or member name) is complete in m_value.
void JsonStreamReader::endValue()
{
    // A finished name is kept as its literal for the sameName() test and for rebuilding m_members.
    if (m_valueIsName) {
        m_valueIsName = false;
        decodeString(m_value.constData(), m_value.size()); // checks it
        m_name = std::exchange(m_value, {});
        m_state = State::AfterName;
        return;
    }
    if (m_valueIsElement) {
        if (m_value.at(0) != '{')
            throw JsonError("JSON member \"" + m_arrayName.toStdString() +
                            "\" holds an element that is not an object");
        // JsonObject::parse applies the full grammar and depth check to the element; the state
        // moves on before the handler runs, and the element's text is not kept after it.
        const JsonObject element = JsonObject::parse(std::exchange(m_value, {}));
        m_state = State::AfterElement;
        m_onElement(element);
        return;
    }
    int depth = 0;
    // Each value other than an element is checked on its own before it is stored in m_members.
    if (!Grammar(m_value.constData(), m_value.constData() + m_value.size()).accept(depth))
        fail("bad value");
    if (!m_members.isEmpty())
        m_members += ',';
    // m_name still has its quotes, so this appends e.g. `"total":3`, separated from earlier
    // members by a comma.
    m_members += m_name + ':' + m_value;
    m_value.clear();
    m_state = State::AfterValue;
}

void JsonStreamReader::step(const char* p, qsizetype n)
{
    static const char kBom[] = "\xEF\xBB\xBF";
    qsizetype i = 0;
    while (i < n) {
        const char c = p[i];
        switch (m_state) {
        case State::Bom:
            // Without a mark, the byte is not consumed and is read again in the BeforeRoot state;
            // a mark split across chunks is tracked by m_bomSeen.
            if (m_bomSeen == 0 && c != kBom[0]) {
                m_state = State::BeforeRoot;
                continue;
            }
            if (c != kBom[m_bomSeen])
                fail("bad byte-order mark");
            ++i;
            if (++m_bomSeen == 3)
                m_state = State::BeforeRoot;
            continue;
        case State::Value: {
            const qsizetype start = i;
            bool complete = false;
            if (m_scalar) {
                while (i < n && isTokenChar(p[i]))
                    ++i;
                // A scalar is complete only when a byte after it has been seen; e.g. "12" then
                // "3," are joined into 123. That next byte is not consumed, so the following state
                // reads it.
                complete = i < n; // the character after the token is not part of it
            } else {
                // The same levels as in beginValue are counted in front of this value's own depth.
                const int base = m_valueIsElement ? 2 : 1;
                for (; i < n; ++i) {
                    const char ch = p[i];
                    if (m_inString) {
                        if (m_escaped) {
                            m_escaped = false;
                        } else if (ch == '\\') {
                            m_escaped = true;
                        } else if (ch == '"') {
                            m_inString = false;
                            // At depth 0 the value is the string itself (or a member name), so its
                            // closing quote ends it; inside a container it only leaves the string.
                            if (m_depth == 0) {
                                ++i;
                                complete = true;
                                break;
                            }
                        }
                    } else if (ch == '"') {
                        m_inString = true;
                    } else if (ch == '{' || ch == '[') {
                        if (base + ++m_depth > kMaxDepth)
                            fail("nested too deep");
                    } else if (ch == '}' || ch == ']') {
                        if (--m_depth == 0) {
                            ++i;
                            complete = true;
                            break;
                        }
                    }
                }
            }
            // Whatever part of the value this chunk holds is buffered; m_inString, m_escaped and
            // m_depth carry over to the next chunk.
            m_value.append(p + start, i - start);
            // The limit applies to names and other members' values, not to array elements, which
            // are dropped once they are handed on.
            if (!m_valueIsElement && m_members.size() + m_value.size() > kMaxOtherMembersBytes)
                throw JsonError("JSON answer: the members besides \"" + m_arrayName.toStdString() +
                                "\" exceed 1 MB");
            if (complete)
                endValue();
            continue;
        }
        default:
            break;
        }
        // Blanks are skipped only between tokens, since values were handled above.
        if (isSpace(c)) {
            ++i;
            continue;
        }
        switch (m_state) {
        case State::BeforeRoot:
            if (c != '{')
                throw JsonError("JSON answer is not an object");
            m_state = State::ObjectStart;
            break;
        case State::ObjectStart:
        case State::MemberStart:
            // '}' ends the object only right after '{'; after a comma a member name must follow.
            if (c == '}' && m_state == State::ObjectStart) {
                m_state = State::Done;
                break;
            }
            if (c != '"')
                fail("member name expected");
            m_valueIsName = true;
            beginValue(c, false);
            break;
        case State::AfterName:
            if (c != ':')
                fail("':' expected");
            m_state = State::BeforeValue;
            break;
        case State::BeforeValue:
            // Only the first member with that name is streamed; a later one with the same name is
            // read as an ordinary member.
            if (!m_arraySeen &&
                sameName(m_name.constData(), m_name.size(), m_arrayNameUtf8, m_arrayName)) {
                if (c != '[')
                    throw JsonError("JSON member \"" + m_arrayName.toStdString() +
                                    "\" is not an array");
                m_arraySeen = true;
                m_state = State::ArrayStart;
                break;
            }
            beginValue(c, false);
            break;
        case State::AfterValue:
            if (c == ',')
                m_state = State::MemberStart;
            else if (c == '}')
                m_state = State::Done;
            else
                fail("',' or '}' expected");
            break;
        case State::ArrayStart:
        case State::ElementStart:
            if (c == ']' && m_state == State::ArrayStart) {
                // An empty array goes straight back to member level, and the array member never
                // enters m_members.
                m_state = State::AfterValue;
                break;
            }
            beginValue(c, true);
            break;
        case State::AfterElement:
            if (c == ',')
                m_state = State::ElementStart;
            else if (c == ']')
                m_state = State::AfterValue;
            else
                fail("',' or ']' expected");
            break;
        case State::Done:
            // fail() never returns, so the cases below are never reached from here.
            fail("text after the value");
        case State::Bom:
        case State::Value:
            break;
        }
        // The structural character is consumed here; for a value, beginValue has already stored
        // it.
        ++i;
    }
}

QString jsonEscape(const QString& value)
{
    static const char hex[] = "0123456789abcdef";
    QString out;
    // The extra 8 is room for a few escapes before the string has to grow.
    out.reserve(value.size() + 8);
    // The loop walks UTF-16 units, so surrogate pairs and every character from 0x20 upward except
    // the quote and backslash are copied unchanged.
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if (u == u'"') {
            out += QLatin1String("\\\"");
        } else if (u == u'\\') {
            out += QLatin1String("\\\\");
        } else if (u < 0x20) {
            out += QLatin1String("\\u00");
            out += QLatin1Char(hex[u >> 4]);
            out += QLatin1Char(hex[u & 0xF]);
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace shopshell
