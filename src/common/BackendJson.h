#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace shopshell {

// A backend answer that is not the JSON the caller expects.
class JsonError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A backend answer read as a JSON object whose members are taken as text: a string
// without its quotes, a number exactly as written, true/false/null as those words, an
// array or object as its JSON text. Malformed input raises JsonError, never crashes.
//
// Nesting deeper than 512 levels is refused. Of members with the same name the first
// counts. A default-constructed object is empty ("{}").
//
// The answer is kept as its text, and an object as the places of its own members in it:
// nested values are found when they are asked for. An answer is held in little more than
// its own size (about 16 bytes per member of the objects asked for besides its text),
// whatever its shape.
class JsonObject
{
public:
    JsonObject();
    ~JsonObject();
    JsonObject(const JsonObject&);
    JsonObject& operator=(const JsonObject&);
    JsonObject(JsonObject&&) noexcept;
    JsonObject& operator=(JsonObject&&) noexcept;

    // Parses a whole answer; it must be an object (of less than 4 GB).
    static JsonObject parse(const QByteArray& json);

    bool has(const QString& name) const;
    // The member as text; `fallback` when it is missing.
    QString text(const QString& name, const QString& fallback = {}) const;
    // A member that is an object (JsonError otherwise).
    JsonObject object(const QString& name) const;
    // A member that is an array of objects (JsonError otherwise).
    std::vector<JsonObject> objects(const QString& name) const;
    // A member that is an array, each element as text (JsonError when it is no array).
    QStringList texts(const QString& name) const;
    // A member that is an array, each element as its JSON text as written, so a string
    // keeps its quotes ("\"1\"" and "1" differ).
    QStringList jsonTexts(const QString& name) const;
    // The object's own JSON text.
    QString json() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Reads an answer object as it arrives, for answers that grow with the shop: each element
// of its array member `arrayName` goes to `onElement` as soon as its last byte is in, and
// is not kept. Memory is bounded by one element and the answer's other members (which must
// stay under 1 MB together), however long the array.
//
// The whole answer is checked as strictly as JsonObject::parse checks it (grammar, nesting,
// elements that must be objects), but as it comes: a fault is raised (JsonError) by the
// feed() that brings it, after the elements before it were handed on. An exception of
// `onElement` leaves feed() the same way. After an error the reader takes nothing more.
class JsonStreamReader
{
public:
    using ElementHandler = std::function<void(const JsonObject& element)>;

    JsonStreamReader(QString arrayName, ElementHandler onElement);
    ~JsonStreamReader();
    JsonStreamReader(const JsonStreamReader&) = delete;
    JsonStreamReader& operator=(const JsonStreamReader&) = delete;

    // The next bytes of the answer, in any pieces.
    void feed(QByteArrayView bytes);
    // The answer has ended: JsonError when it is incomplete or has no such array member.
    // Returns the answer's other members (the array member itself left out).
    JsonObject finish();
    // Bytes fed so far.
    qint64 received() const { return m_received; }

private:
    void step(const char* data, qsizetype size);
    [[noreturn]] void fail(const char* what);
    void beginValue(char c, bool element);
    void endValue();

    enum class State : unsigned char;
    QString m_arrayName;
    QByteArray m_arrayNameUtf8;
    ElementHandler m_onElement;
    State m_state;
    qint64 m_received = 0;
    int m_bomSeen = 0;
    bool m_failed = false;
    bool m_arraySeen = false;
    // The value being read: its text so far and how far in it is.
    QByteArray m_value;
    bool m_valueIsElement = false;
    bool m_valueIsName = false;
    bool m_inString = false;
    bool m_escaped = false;
    bool m_scalar = false;
    int m_depth = 0;
    QByteArray m_name;    // the member name just read, as a literal
    QByteArray m_members; // the other members, as "name":value,...
};

// Whether `text` is one JSON value (RFC 8259 in UTF-8, an optional byte-order mark first,
// blanks around it), of any nesting depth. A number too large for a double is refused.
bool isJsonText(QByteArrayView text);

// Escapes a value for a JSON string literal (without the surrounding quotes): quote and
// backslash get a backslash, control characters become \u00XX. Request bodies insert
// every outside value through this, so a value cannot change the body's structure.
QString jsonEscape(const QString& value);

} // namespace shopshell
