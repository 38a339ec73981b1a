#pragma once

#include "common/Clock.h"
#include "finger/LibfprintEngine.h"

#include <QByteArray>
#include <QString>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace shopshell::test {

// The person at libfprint's virtual reader with storage (driver virtual_device_storage).
// libfprint switches that reader on when FP_VIRTUAL_DEVICE_STORAGE names a socket path; the
// reader listens there while it is open and takes one command per connection:
//   "SCAN <id>"   a finger with that id is pressed (enrollment takes 5 by default)
//   "RETRY <n>"   a press the reader asks to repeat (0: poor image)
//   "ERROR <n>"   the current operation fails with a device error (0: general)
//   "INSERT <id>" a print of that id appears in the reader's storage
//   "FINGER 1"    a finger lies on the reader
// Commands wait in the reader until an operation takes them.
class VirtualReader
{
public:
    explicit VirtualReader(QString socketPath) : m_path(std::move(socketPath)) {}

    const QString& path() const { return m_path; }

    // Hands one command over and waits (handling events: the reader answers from this
    // program's event loop) until the reader has read it and hung up, so the next command
    // is not lost; the reader reads one connection at a time. False when the reader did not
    // open or take it within `timeoutMs`.
    bool send(const QString& command, int timeoutMs = 30000) const
    {
        int fd = -1;
        const bool connected = QTest::qWaitFor([&] { return (fd = tryConnect()) >= 0; }, timeoutMs);
        if (!connected)
            return false;
        const QByteArray bytes = command.toUtf8();
        bool ok = ::write(fd, bytes.constData(), std::size_t(bytes.size())) == bytes.size();
        ok = ok && QTest::qWaitFor(
                       [fd] {
                           char c;
                           const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
                           return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                       },
                       timeoutMs);
        ::close(fd);
        return ok;
    }

private:
    int tryConnect() const
    {
        const QByteArray path = m_path.toLocal8Bit();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (std::size_t(path.size()) >= sizeof(addr.sun_path))
            return -1;
        std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    QString m_path;
};

// Enrolls finger `id` on the reader through the engine alone (no window), with as many
// presses as the reader asks for; the template text, or an empty text when the reader did
// not open or finish within `timeoutMs` per step.
inline QString enrollDirectly(const VirtualReader& reader, const QString& id, int timeoutMs)
{
    auto engine = systemLibfprintReaders().createEngine(systemClock(), {});
    if (!engine)
        return {};
    bool done = false;
    engine->OnEnrollToFile = [&done](bool) { done = true; };
    if (engine->InitEngine() != 0)
        return {};
    engine->BeginEnroll();
    for (int i = 0; i < engine->EnrollCount(); ++i) {
        if (!reader.send(QStringLiteral("SCAN ") + id, timeoutMs))
            return {};
    }
    if (!QTest::qWaitFor([&done] { return done; }, timeoutMs))
        return {};
    const QString text = engine->GetTemplateAsStringEx(QStringLiteral("9"));
    engine->CancelCapture();
    return text;
}

} // namespace shopshell::test
