#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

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
class JsonObject
{
public:
    JsonObject();
    ~JsonObject();
    JsonObject(const JsonObject&);
    JsonObject& operator=(const JsonObject&);
    JsonObject(JsonObject&&) noexcept;
    JsonObject& operator=(JsonObject&&) noexcept;

    // Parses a whole answer; it must be an object.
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

// Escapes a value for a JSON string literal (without the surrounding quotes): quote and
// backslash get a backslash, control characters become \u00XX. Request bodies insert
// every outside value through this, so a value cannot change the body's structure.
QString jsonEscape(const QString& value);

} // namespace shopshell
