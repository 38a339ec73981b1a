#include "BackendJson.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace shopshell {
namespace {

// Deeper nesting than any backend answer has; deeper input is refused, not recursed into.
constexpr int kMaxDepth = 512;

struct Node
{
    enum Kind : unsigned char
    {
        String,
        Number,
        Literal,
        Array,
        Object
    };
    Kind kind = Literal;
    qsizetype begin = 0; // the value's text as written: raw[begin, end)
    qsizetype end = 0;
    QString decoded;                              // String: the text without quotes
    std::vector<std::pair<QString, int>> members; // Object: name and node, in order
    std::vector<int> elements;                    // Array: nodes in order
};

struct Document
{
    QByteArray raw;
    std::vector<Node> nodes;
};

// Finds the values of a document that nlohmann has already accepted as valid JSON, keeping
// each value's span in the original text so numbers stay exactly as written. Every step
// still checks its input, so a disagreement ends in JsonError, never out of bounds.
class Scanner
{
public:
    explicit Scanner(Document& doc) : m_doc(doc), m_pos(0) {}

    int document()
    {
        if (m_doc.raw.startsWith("\xEF\xBB\xBF"))
            m_pos = 3;
        const int root = value(0);
        skipSpace();
        if (m_pos != m_doc.raw.size())
            fail("text after the value");
        return root;
    }

private:
    [[noreturn]] static void fail(const char* what)
    {
        throw JsonError(std::string("malformed JSON: ") + what);
    }

    char peek() const { return m_pos < m_doc.raw.size() ? m_doc.raw.at(m_pos) : '\0'; }

    void expect(char c)
    {
        if (peek() != c)
            fail("unexpected character");
        ++m_pos;
    }

    void skipSpace()
    {
        while (m_pos < m_doc.raw.size()) {
            const char c = m_doc.raw.at(m_pos);
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                break;
            ++m_pos;
        }
    }

    int add(Node::Kind kind)
    {
        Node node;
        node.kind = kind;
        node.begin = m_pos;
        m_doc.nodes.push_back(std::move(node));
        return int(m_doc.nodes.size() - 1);
    }

    int value(int depth)
    {
        skipSpace();
        const char c = peek();
        if (c == '{' || c == '[') {
            if (depth >= kMaxDepth)
                throw JsonError("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
            return c == '{' ? object(depth) : array(depth);
        }
        if (c == '"') {
            const int index = add(Node::String);
            QString text = string();
            m_doc.nodes[size_t(index)].decoded = std::move(text);
            m_doc.nodes[size_t(index)].end = m_pos;
            return index;
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return token(Node::Number, "+-.0123456789eE");
        if (c == 't' || c == 'f' || c == 'n')
            return token(Node::Literal, "aeflnrstu");
        fail("unexpected character");
    }

    int object(int depth)
    {
        const int index = add(Node::Object);
        expect('{');
        skipSpace();
        if (peek() == '}') {
            ++m_pos;
        } else {
            for (;;) {
                skipSpace();
                QString name = string();
                skipSpace();
                expect(':');
                const int member = value(depth + 1);
                m_doc.nodes[size_t(index)].members.emplace_back(std::move(name), member);
                skipSpace();
                if (peek() == ',') {
                    ++m_pos;
                    continue;
                }
                expect('}');
                break;
            }
        }
        m_doc.nodes[size_t(index)].end = m_pos;
        return index;
    }

    int array(int depth)
    {
        const int index = add(Node::Array);
        expect('[');
        skipSpace();
        if (peek() == ']') {
            ++m_pos;
        } else {
            for (;;) {
                const int element = value(depth + 1);
                m_doc.nodes[size_t(index)].elements.push_back(element);
                skipSpace();
                if (peek() == ',') {
                    ++m_pos;
                    continue;
                }
                expect(']');
                break;
            }
        }
        m_doc.nodes[size_t(index)].end = m_pos;
        return index;
    }

    int token(Node::Kind kind, std::string_view allowed)
    {
        const int index = add(kind);
        while (m_pos < m_doc.raw.size() && allowed.find(m_doc.raw.at(m_pos)) != allowed.npos)
            ++m_pos;
        m_doc.nodes[size_t(index)].end = m_pos;
        return index;
    }

    // A string literal at the current position, decoded by nlohmann (escapes, surrogate
    // pairs, UTF-8 checks).
    QString string()
    {
        const qsizetype begin = m_pos;
        expect('"');
        for (;;) {
            if (m_pos >= m_doc.raw.size())
                fail("unterminated string");
            const char c = m_doc.raw.at(m_pos++);
            if (c == '"')
                break;
            if (c == '\\')
                ++m_pos;
        }
        const std::string_view literal(m_doc.raw.constData() + begin, size_t(m_pos - begin));
        try {
            const auto decoded = nlohmann::json::parse(literal);
            const auto& text = decoded.get_ref<const std::string&>();
            return QString::fromUtf8(text.data(), qsizetype(text.size()));
        } catch (const nlohmann::json::exception&) {
            fail("bad string");
        }
    }

    Document& m_doc;
    qsizetype m_pos;
};

} // namespace

struct JsonObject::Impl
{
    std::shared_ptr<const Document> doc;
    int node = 0;

    const Node& self() const { return doc->nodes[size_t(node)]; }

    // The first member of that name, or nullptr.
    const Node* member(const QString& name) const
    {
        for (const auto& [key, index] : self().members) {
            if (key == name)
                return &doc->nodes[size_t(index)];
        }
        return nullptr;
    }

    QString rawText(const Node& n) const
    {
        return QString::fromUtf8(doc->raw.constData() + n.begin, n.end - n.begin);
    }

    QString asText(const Node& n) const { return n.kind == Node::String ? n.decoded : rawText(n); }

    const Node& array(const QString& name) const
    {
        const Node* n = member(name);
        if (!n || n->kind != Node::Array)
            throw JsonError("JSON member \"" + name.toStdString() + "\" is not an array");
        return *n;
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
    // nlohmann's acceptor checks the whole grammar without recursion, so any depth is safe
    // here; the scanner below then refuses what is nested too deep.
    if (!nlohmann::json::accept(json.constData(), json.constData() + json.size()))
        throw JsonError("malformed JSON");
    auto doc = std::make_shared<Document>();
    doc->raw = json;
    Scanner scanner(*doc);
    const int root = scanner.document();
    if (doc->nodes[size_t(root)].kind != Node::Object)
        throw JsonError("JSON answer is not an object");
    JsonObject result;
    result.d = std::make_unique<Impl>();
    result.d->doc = std::move(doc);
    result.d->node = root;
    return result;
}

bool JsonObject::has(const QString& name) const
{
    return d && d->member(name);
}

QString JsonObject::text(const QString& name, const QString& fallback) const
{
    const Node* n = d ? d->member(name) : nullptr;
    return n ? d->asText(*n) : fallback;
}

JsonObject JsonObject::object(const QString& name) const
{
    const Node* n = d ? d->member(name) : nullptr;
    if (!n || n->kind != Node::Object)
        throw JsonError("JSON member \"" + name.toStdString() + "\" is not an object");
    JsonObject result;
    result.d = std::make_unique<Impl>();
    result.d->doc = d->doc;
    result.d->node = int(n - d->doc->nodes.data());
    return result;
}

std::vector<JsonObject> JsonObject::objects(const QString& name) const
{
    if (!d)
        throw JsonError("JSON member \"" + name.toStdString() + "\" is not an array");
    const Node& array = d->array(name);
    std::vector<JsonObject> result;
    result.reserve(array.elements.size());
    for (const int index : array.elements) {
        if (d->doc->nodes[size_t(index)].kind != Node::Object)
            throw JsonError("JSON member \"" + name.toStdString() +
                            "\" holds an element that is not an object");
        JsonObject element;
        element.d = std::make_unique<Impl>();
        element.d->doc = d->doc;
        element.d->node = index;
        result.push_back(std::move(element));
    }
    return result;
}

QStringList JsonObject::texts(const QString& name) const
{
    if (!d)
        throw JsonError("JSON member \"" + name.toStdString() + "\" is not an array");
    QStringList result;
    for (const int index : d->array(name).elements)
        result.append(d->asText(d->doc->nodes[size_t(index)]));
    return result;
}

QStringList JsonObject::jsonTexts(const QString& name) const
{
    if (!d)
        throw JsonError("JSON member \"" + name.toStdString() + "\" is not an array");
    QStringList result;
    for (const int index : d->array(name).elements)
        result.append(d->rawText(d->doc->nodes[size_t(index)]));
    return result;
}

QString JsonObject::json() const
{
    return d ? d->rawText(d->self()) : QStringLiteral("{}");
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
