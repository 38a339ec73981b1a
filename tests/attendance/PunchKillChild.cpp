// The child process of the punch store's kill test: keeps punches and sends them until it
// is killed.
//   punch_kill_child FOLDER BASE FIRST   keeps the punches FIRST, FIRST+1, ... (attendance
//                                        numbers) one every few milliseconds, each printed
//                                        as "KEPT <number> <i_id>" once kept, while the
//                                        queue sends them to the backend at BASE
//   punch_kill_child FOLDER BASE drain   sends what is kept, then ends
#include "attendance/AttendanceApi.h"
#include "attendance/PunchQueue.h"
#include "common/Clock.h"
#include "common/Http.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

using namespace shopshell;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fputs("usage: punch_kill_child FOLDER BASE FIRST|drain\n", stderr);
        return 2;
    }
    const QString base = args[2];
    kq::PunchQueue queue(kq::PunchQueue::Services{
        .clock = systemClock(),
        .httpFactory =
            [](const CancelFlag& cancel) {
                HttpOptions options;
                options.cancel = cancel;
                return createHttpClient(options);
            },
        .clockInUrl = [base] { return base + kq::kPathClockIn; },
        .folder = args[1],
        .deadline = std::chrono::milliseconds(5000),
        .firstPause = std::chrono::milliseconds(5),
        .longestPause = std::chrono::milliseconds(20),
    });
    queue.setToken(QStringLiteral("kill"));

    if (args[3] == QLatin1String("drain")) {
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &app, [&] {
            if (queue.store().pendingCount() == 0 && !queue.sending())
                app.quit();
            else if (!queue.sending())
                queue.sendNow();
        });
        poll.start(5);
        return app.exec();
    }

    int next = args[3].toInt();
    QTimer keeper;
    QObject::connect(&keeper, &QTimer::timeout, &app, [&] {
        kq::Punch punch;
        punch.shiftId = QStringLiteral("11");
        punch.time = QStringLiteral("2024-03-15 09:00:00");
        punch.step = QStringLiteral("1");
        punch.number = QString::number(next);
        const kq::KeptPunch kept = queue.store().keep(punch, kq::KeptPunch::State::Unsent);
        std::printf("KEPT %d %s\n", next, qPrintable(kept.punch.id));
        std::fflush(stdout);
        ++next;
        queue.sendNow();
    });
    keeper.start(3);
    return app.exec();
}
