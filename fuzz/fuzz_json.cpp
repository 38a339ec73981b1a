// Feeds arbitrary bytes to the backend JSON reader and walks whatever it accepted, the way
// the windows read answers: members as text, nested objects, arrays of objects and texts.
#include "common/BackendJson.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

using shopshell::JsonError;
using shopshell::JsonObject;
using shopshell::JsonStreamReader;

namespace {

void walk(const JsonObject& object, int depth)
{
    static const QString names[] = {QStringLiteral("code"), QStringLiteral("msg"),
                                    QStringLiteral("data"), QStringLiteral("a"),
                                    QStringLiteral("")};
    (void)object.json();
    for (const QString& name : names) {
        (void)object.has(name);
        const QString text = object.text(name, QStringLiteral("-"));
        // Any text, escaped into a body, reads back unchanged.
        const QString body =
            QStringLiteral("{\"v\":\"") + shopshell::jsonEscape(text) + QStringLiteral("\"}");
        if (JsonObject::parse(body.toUtf8()).text(QStringLiteral("v")) != text)
            __builtin_trap();
        try {
            (void)object.texts(name);
            (void)object.jsonTexts(name);
        } catch (const JsonError&) {
        }
        if (depth > 8)
            continue;
        try {
            walk(object.object(name), depth + 1);
        } catch (const JsonError&) {
        }
        try {
            for (const JsonObject& element : object.objects(name))
                walk(element, depth + 1);
        } catch (const JsonError&) {
        }
    }
}

// The elements of "data" read as the answer arrives, in pieces of `piece` bytes; -1 when the
// streaming reader refuses the answer.
qsizetype streamedElements(const QByteArray& bytes, qsizetype piece)
{
    qsizetype count = 0;
    JsonStreamReader reader(QStringLiteral("data"), [&](const JsonObject& element) {
        walk(element, 8);
        ++count;
    });
    try {
        for (qsizetype at = 0; at < bytes.size(); at += piece)
            reader.feed(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
        reader.finish();
    } catch (const JsonError&) {
        return -1;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The grammar check takes what nlohmann's acceptor takes. (nlohmann ends its input at a
    // NUL byte, which the check refuses anywhere, so those inputs are not compared.)
    {
        const char* text = reinterpret_cast<const char*>(data);
        if (std::find(text, text + size, '\0') == text + size &&
            shopshell::isJsonText(QByteArrayView(text, qsizetype(size))) !=
                nlohmann::json::accept(text, text + size))
            __builtin_trap();
    }
    // The streaming reader takes exactly the answers whose "data" JsonObject reads as an
    // array of objects, with as many elements, however the answer is cut.
    {
        const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
        qsizetype whole = -1;
        try {
            whole = qsizetype(JsonObject::parse(bytes).objects(QStringLiteral("data")).size());
        } catch (const JsonError&) {
        }
        for (const qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(4096)}) {
            if (streamedElements(bytes, piece) != whole)
                __builtin_trap();
        }
    }
    try {
        const JsonObject object =
            JsonObject::parse(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
        walk(object, 0);
        // What the reader hands back must read back the same.
        const JsonObject again = JsonObject::parse(object.json().toUtf8());
        if (again.json() != object.json())
            __builtin_trap();
    } catch (const JsonError&) {
    }
    return 0;
}
