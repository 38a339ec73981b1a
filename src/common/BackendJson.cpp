#include "BackendJson.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace shopshell {
namespace {

// Deeper nesting than any backend answer has; deeper input is refused, not recursed into.
constexpr int kMaxDepth = 512;
// What a streamed answer may hold besides its array.
constexpr qsizetype kMaxOtherMembersBytes = 1 << 20;

[[noreturn]] void malformed(const char* what)
{
    throw JsonError(std::string("malformed JSON: ") + what);
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The characters of a number or of true/false/null (the grammar is checked elsewhere).
bool isTokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
}

// The scanners below walk text that nlohmann has already accepted as valid JSON; every step
// still checks its bounds, so a disagreement ends in JsonError, never out of bounds.
qsizetype skipSpace(const char* p, qsizetype pos, qsizetype end)
{
    while (pos < end && isSpace(p[pos]))
        ++pos;
    return pos;
}

// The position after the string literal that starts at `pos`.
qsizetype skipString(const char* p, qsizetype pos, qsizetype end)
{
    ++pos;
    while (pos < end) {
        const char c = p[pos++];
        if (c == '"')
            return pos;
        if (c == '\\')
            ++pos;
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
    const qsizetype start = pos;
    while (pos < end && isTokenChar(p[pos]))
        ++pos;
    if (pos == start)
        malformed("unexpected character");
    return pos;
}

// Refuses nesting deeper than kMaxDepth, in one pass without recursion.
void checkDepth(const char* p, qsizetype end)
{
    int depth = 0;
    for (qsizetype pos = 0; pos < end; ++pos) {
        const char c = p[pos];
        if (c == '"') {
            pos = skipString(p, pos, end) - 1;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth)
                throw JsonError("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
}

// A string literal (quotes included) decoded; one without escapes is taken as it stands
// (nlohmann has checked its UTF-8), the others are decoded by nlohmann.
QString decodeString(const char* literal, qsizetype size)
{
    if (size < 2)
        malformed("bad string");
    if (!std::memchr(literal + 1, '\\', size_t(size - 2)))
        return QString::fromUtf8(literal + 1, size - 2);
    try {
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
    if (size < 2)
        return false;
    if (!std::memchr(literal + 1, '\\', size_t(size - 2)))
        return QByteArrayView(literal + 1, size - 2) == QByteArrayView(nameUtf8);
    return decodeString(literal, size) == name;
}

struct Member
{
    quint32 nameBegin; // the name's literal, quotes included
    quint32 nameEnd;
    quint32 valueBegin; // the value's text as written
    quint32 valueEnd;
};

} // namespace

struct JsonObject::Impl
{
    QByteArray raw; // the whole answer, shared by every object taken from it
    quint32 begin = 0;
    quint32 end = 0;
    std::vector<Member> members; // in order

    // Reads the members of the object that starts at `at`.
    void index(qsizetype at)
    {
        const char* p = raw.constData();
        const qsizetype size = raw.size();
        begin = quint32(at);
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
            pos = skipValue(p, pos, size);
            members.push_back(
                {quint32(nameBegin), quint32(nameEnd), quint32(valueBegin), quint32(pos)});
            pos = skipSpace(p, pos, size);
            if (pos < size && p[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos >= size || p[pos] != '}')
                malformed("'}' expected");
            end = quint32(pos + 1);
            return;
        }
    }

    // The first member of that name, or nullptr.
    const Member* member(const QString& name) const
    {
        const QByteArray utf8 = name.toUtf8();
        const char* p = raw.constData();
        for (const Member& m : members) {
            if (sameName(p + m.nameBegin, m.nameEnd - m.nameBegin, utf8, name))
                return &m;
        }
        return nullptr;
    }

    char first(const Member& m) const { return raw.at(m.valueBegin); }

    QString rawText(quint32 from, quint32 to) const
    {
        return QString::fromUtf8(raw.constData() + from, to - from);
    }

    QString asText(quint32 from, quint32 to) const
    {
        return raw.at(from) == '"' ? decodeString(raw.constData() + from, to - from)
                                   : rawText(from, to);
    }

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
            return;
        }
    }
};

JsonObject::JsonObject() = default;
JsonObject::~JsonObject() = default;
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
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;

JsonObject JsonObject::parse(const QByteArray& json)
{
    if (json.size() >= qsizetype(UINT32_MAX))
        throw JsonError("JSON answer of 4 GB or more");
    // nlohmann's acceptor checks the whole grammar without recursion and without building
    // anything, so any depth and size is safe here; the depth is limited below.
    if (!nlohmann::json::accept(json.constData(), json.constData() + json.size()))
        throw JsonError("malformed JSON");
    const char* p = json.constData();
    const qsizetype size = json.size();
    checkDepth(p, size);
    qsizetype pos = json.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    pos = skipSpace(p, pos, size);
    if (pos >= size || p[pos] != '{')
        throw JsonError("JSON answer is not an object");
    JsonObject result;
    result.d = std::make_unique<Impl>();
    result.d->raw = json;
    result.d->index(pos);
    // nlohmann stops at a NUL; nothing may follow the object.
    if (skipSpace(p, result.d->end, size) != size)
        malformed("text after the value");
    return result;
}

bool JsonObject::has(const QString& name) const
{
    return d && d->member(name);
}

QString JsonObject::text(const QString& name, const QString& fallback) const
{
    const Member* m = d ? d->member(name) : nullptr;
    return m ? d->asText(m->valueBegin, m->valueEnd) : fallback;
}

JsonObject JsonObject::object(const QString& name) const
{
    const Member* m = d ? d->member(name) : nullptr;
    if (!m || d->first(*m) != '{')
        throw JsonError("JSON member \"" + name.toStdString() + "\" is not an object");
    return d->objectAt(m->valueBegin);
}

std::vector<JsonObject> JsonObject::objects(const QString& name) const
{
    if (!d)
        throw JsonError("JSON member \"" + name.toStdString() + "\" is not an array");
    std::vector<JsonObject> result;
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
    Value,        // inside a value (or a member name)
    AfterValue,   // ',' or '}'
    ArrayStart,   // an element or ']'
    ElementStart, // an element (after ',')
    AfterElement, // ',' or ']'
    Done,         // only blanks
};

JsonStreamReader::JsonStreamReader(QString arrayName, ElementHandler onElement)
    : m_arrayName(std::move(arrayName)), m_arrayNameUtf8(m_arrayName.toUtf8()),
      m_onElement(std::move(onElement)), m_state(State::Bom)
{
}

JsonStreamReader::~JsonStreamReader() = default;

void JsonStreamReader::fail(const char* what)
{
    m_failed = true;
    malformed(what);
}

void JsonStreamReader::feed(QByteArrayView bytes)
{
    if (m_failed)
        throw JsonError("malformed JSON: the answer was refused before");
    m_received += bytes.size();
    try {
        step(bytes.data(), bytes.size());
    } catch (...) {
        m_failed = true;
        throw;
    }
}

JsonObject JsonStreamReader::finish()
{
    if (m_failed)
        throw JsonError("malformed JSON: the answer was refused before");
    if (m_state != State::Done)
        fail("the answer ends before its end");
    if (!m_arraySeen)
        throw JsonError("JSON member \"" + m_arrayName.toStdString() + "\" is not an array");
    return JsonObject::parse('{' + m_members + '}');
}

// Starts a value (or, with m_valueIsName, a member name) with its first character.
void JsonStreamReader::beginValue(char c, bool element)
{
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
        if ((element ? 2 : 1) + m_depth > kMaxDepth)
            fail("nested too deep");
    } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
        m_scalar = true;
    } else {
        fail("unexpected character");
    }
    m_state = State::Value;
}

// A value (or member name) is complete in m_value.
void JsonStreamReader::endValue()
{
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
        const JsonObject element = JsonObject::parse(std::exchange(m_value, {}));
        m_state = State::AfterElement;
        m_onElement(element);
        return;
    }
    if (!nlohmann::json::accept(m_value.constData(), m_value.constData() + m_value.size()))
        fail("bad value");
    if (!m_members.isEmpty())
        m_members += ',';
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
                complete = i < n; // the character after the token is not part of it
            } else {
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
            m_value.append(p + start, i - start);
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
            fail("text after the value");
        case State::Bom:
        case State::Value:
            break;
        }
        ++i;
    }
}

QString jsonEscape(const QString& value)
{
    static const char hex[] = "0123456789abcdef";
    QString out;
    out.reserve(value.size() + 8);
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
