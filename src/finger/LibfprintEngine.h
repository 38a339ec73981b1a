#pragma once

#include "finger/FingerEngine.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace shopshell {

class IClock;

// Fingerprint readers through libfprint: one libfprint context for the program's life
// (created at first use), which knows the readers present and keeps each reader's device
// object, and with it whatever state the reader holds between windows.
//
// createEngine() gives a reader control on the first reader whose name or driver id
// contains `deviceFilter` (without regard to case; empty: the first reader), or nullptr
// when there is none. The control opens the reader in InitEngine and gives it back when it
// is released; the next control waits for that close before it opens the reader again.
//
// libfprint reports on GLib's default main context; on Linux Qt's event loop runs that
// context, so every callback arrives on the user-interface thread between Qt's events.
class LibfprintReaders
{
public:
    LibfprintReaders();
    ~LibfprintReaders();
    LibfprintReaders(const LibfprintReaders&) = delete;
    LibfprintReaders& operator=(const LibfprintReaders&) = delete;

    // "name (driver)" of every reader libfprint found.
    QStringList readerNames();
    std::unique_ptr<IFingerEngine> createEngine(IClock& clock, const QString& deviceFilter);

    struct Private;

private:
    std::shared_ptr<Private> d;
};

// The program's readers: created at first use, kept until the program ends.
LibfprintReaders& systemLibfprintReaders();

// What a libfprint reader control tells beyond the control's own properties.
struct LibfprintReaderInfo
{
    QString driver;
    QString name;
    int enrollStages = 0;
    bool storesPrints = false; // match on chip: identifies only prints the reader holds
    bool identifies = false;   // can identify one finger among many
    bool deliversImages = false;
};
// The facts of a control made by LibfprintReaders; nullopt-like (empty driver) for others.
LibfprintReaderInfo libfprintReaderInfo(const IFingerEngine& engine);

} // namespace shopshell
