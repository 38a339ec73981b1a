#pragma once

#include "shell/BrowserEngine.h"

#include <QTest>
#include <QVariant>

#include <memory>
#include <optional>

namespace shopshell::test {

// Runs `script` in the main frame of `view` and waits at most `timeoutMs` for its value; a
// script that does not answer in time gives the text "<script timed out>". The value goes
// through shared state, so an answer arriving after the wait has ended is harmless.
inline QVariant runScriptAndWait(BrowserView& view, const QString& script, int timeoutMs = 10000)
{
    auto answer = std::make_shared<std::optional<QVariant>>();
    view.runScript(script, [answer](const QVariant& value) { *answer = value; });
    if (!QTest::qWaitFor([&] { return answer->has_value(); }, timeoutMs))
        return QStringLiteral("<script timed out>");
    return **answer;
}

} // namespace shopshell::test
