#pragma once

// The services the fingerprint windows and the punch clock are given in the tests that run
// them against libfprint's virtual reader: the test's dialogs, clock and sound, real HTTP
// clients, the test's folder and its attendance server.

#include "AttendanceServer.h"

#include "attendance/AttendanceWindow.h"
#include "common/BackgroundWork.h"
#include "common/Http.h"
#include "finger/FingerWindows.h"

#include <QDir>

namespace shopshell::test {

struct WindowServiceParts
{
    IDialogs& dialogs;
    IClock& clock;
    ISoundPlayer& sound;
    QString folder; // finger.fpl, set.ini and kq.wav live here
    const AttendanceServer& server;
    FingerEngineFactory reader;
    std::function<void(const QString&)> reportError;
};

inline FingerServices fingerServicesOf(const WindowServiceParts& parts)
{
    return FingerServices{
        .dialogs = parts.dialogs,
        .clock = parts.clock,
        .httpFactory = cancellableHttpClients(HttpOptions{}),
        .readerFactory = parts.reader,
        .libraryFile = QDir(parts.folder).filePath(QStringLiteral("finger.fpl")),
        .apiBase = parts.server.http(),
        .imgBase = parts.server.http(),
        .reportError = parts.reportError,
    };
}

inline AttendanceServices attendanceServicesOf(const WindowServiceParts& parts)
{
    HttpOptions options;
    options.caFile = parts.server.caFile();
    const QDir folder(parts.folder);
    return AttendanceServices{
        .dialogs = parts.dialogs,
        .clock = parts.clock,
        .httpFactory = cancellableHttpClients(options),
        .readerFactory = parts.reader,
        .sound = parts.sound,
        .libraryFile = folder.filePath(QStringLiteral("finger.fpl")),
        .settingsFile = folder.filePath(QStringLiteral("set.ini")),
        .soundFile = folder.filePath(QStringLiteral("kq.wav")),
        .apiBase = parts.server.http(),
        .apiTlsBase = parts.server.https(),
        .imgBase = parts.server.http(),
        .reportError = parts.reportError,
    };
}

} // namespace shopshell::test
