#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace shopshell::check {

// The checks IT runs when a counter misbehaves: the settings and data folder, the card
// readers, the fingerprint reader, the camera, the printers, every configured server, the
// engine's sandbox and the versions. The same checks serve the "设备检测" window and the
// command-line tool shopshell-check. Every probe is bounded in time; probes run in parallel.

enum class Status
{
    Pass,
    Fail,
    NotConfigured, // the settings select no such device: "未配置", never a failure
    Info,          // a fact (a version, where a key comes from)
};

// One line of the report: what was checked, what was found (Chinese) and, for a failure,
// what to do.
struct Line
{
    QString id;    // stable name for scripts, e.g. "server.API"
    QString title; // e.g. "服务器 API"
    Status status = Status::Info;
    QString detail;
    QString advice;
};

struct Report
{
    QDateTime started;
    qint64 ms = 0;
    QString dataFolder;
    QList<Line> lines;
    // True when no line failed.
    bool ok() const;
};

struct Options
{
    QString dataFolder;
    // The settings files, the one whose values count first first.
    QStringList settingsFiles;
    // The embedded engine's version (the tool and the window know it; empty: not reported).
    QString engineVersion;
    // A file the admin file names (CAFILE) counts only when it and every folder above it
    // are root's and writable by root only, as the installed program holds it.
    bool trustFromRootOnly = false;
    // The longest any one probe may take; a probe still running then fails as timed out.
    std::chrono::milliseconds probeTimeout{10000};
    // Ends run()'s wait for the probes early.
    std::shared_ptr<std::atomic<bool>> cancel;
};

// The settings files of the running program: the user's own set.ini, then the admin file
// (one file in a portable build).
QStringList settingsFiles();

// The name of each probe, in report order (what the window's progress counts).
int probeCount(const Options& options);

// Runs every probe and gathers their lines in a fixed order; returns once all have ended,
// options.probeTimeout has passed or options.cancel is raised (the command-line tool).
// `progress(done, total, lines)` is called on the calling thread as each probe ends, with
// that probe's lines.
Report run(const Options& options,
           const std::function<void(int done, int total, const QList<Line>& lines)>& progress = {});

// One probe of the check, for a caller that runs the probes itself (the window posts each
// on a worker of its own and shows its lines as it ends).
struct PlannedProbe
{
    QString group;
    QString title;
    // Runs on the calling thread: the fingerprint library reports on GLib's default main
    // context, which the window's thread runs.
    bool callerThread = false;
    // The probe's lines; what it throws becomes a failed line. Owns everything it uses.
    std::function<QList<Line>()> run;
};

// The probes in report order. Call on the thread that runs the caller-thread probes.
QList<PlannedProbe> plan(const Options& options);
// The line of a probe (its group and title) that had not ended within options.probeTimeout.
Line timedOut(const Options& options, const QString& group, const QString& title);

// The single probes, for tests and the benchmark: the lines of one group ("settings",
// "datafolder", "cards", "finger", "camera", "printers", "servers", "sandbox", "versions").
QList<Line> runGroup(const Options& options, const QString& group);

// One probe alone, by its place in report order (0 to probeCount - 1), on the calling
// thread; and its group name. The benchmark times each alone.
QList<Line> runProbe(const Options& options, int index);
QString probeGroup(const Options& options, int index);

// The printed width of the receipt in millimetres: [PRINT] DOTS of the settings (576 when
// missing or out of range, as for ESC/POS receipts) at 8 dots per millimetre.
int receiptWidthMm(const Options& options);

// On request: a test receipt on `queue` (empty: the print service's default queue): a
// ruler of the paper's width in characters (12-dot font A at 8 dots per millimetre), then
// for a queue without a driver the drawer pulse and a cut, sent as one raw ESC/POS job; a
// queue with a driver gets the ruler as plain text and no pulse. Gives one line saying
// what was sent, or why nothing was.
Line printTestReceipt(const Options& options, const QString& queue);

// Versions of the program, the engine, Qt, libcurl, pcsc-lite, libfprint and the system.
QList<QPair<QString, QString>> versions(const QString& engineVersion);

// "通过", "失败", "未配置", "信息".
QString statusText(Status status);
// The report as text (one line per check, Chinese) and as JSON for scripts.
QString reportText(const Report& report);
QJsonObject reportJson(const Report& report);

} // namespace shopshell::check
