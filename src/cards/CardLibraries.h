#pragma once

#include "cards/CardReaderApi.h"
#include "cards/DynamicLibrary.h"

#include <QString>

namespace shopshell {

// File names of the two reader libraries beside the executable. On Windows the vendors'
// DLLs; elsewhere shared libraries exporting the same C functions (the simulated readers
// built with the project, or a real driver layer under the same names).
QString contactLibraryFileName();     // "MWIC_32.DLL" / "libmwic_32.so"
QString contactlessLibraryFileName(); // "mwrf32.dll" / "libmwrf32.so"

// Opens both reader libraries from one folder and resolves every function the card
// operations call. Owns the libraries; the tables stay valid while the loader lives.
class CardLibraryLoader
{
public:
    // Loads both libraries from `folder`. On failure nothing stays loaded, readers() is
    // empty and `missing` names what is missing: the file name, or "file: function" when
    // the file lacks an exported function.
    bool load(const QString& folder, QString* missing);
    void unload();
    const CardReaders& readers() const { return m_readers; }

private:
    DynamicLibrary m_contact;
    DynamicLibrary m_contactless;
    CardReaders m_readers;
};

// Start-up: loads both reader libraries from the executable's folder into the process-wide
// tables that the card operations use. Call once on the main thread before any card
// operation. Returns false and sets `missingFile` to the missing file's name (or
// "file: function") when either cannot be loaded; the caller then tells the user and
// does not start. Never throws.
bool loadCardLibraries(QString* missingFile);
// The start-up message for a missing reader library: "无法启动程序，因为缺少 <name>。".
QString cardLibraryMissingText(const QString& missingFile);

// Which card backend [DEVICES] CARDS in set.ini selects: "vendor" (the two reader libraries)
// or "pcsc" (the readers through the system's smart-card service, see PcscReaders.h),
// without regard to case. Missing or anything else gives the platform's default: "pcsc" on
// Linux, where no vendor ships the libraries, "vendor" on Windows.
enum class CardBackend
{
    Vendor,
    Pcsc,
};
CardBackend cardBackendFromSettings(const QString& settingsFile);
// What is said at start when [DEVICES] CARDS holds a value other than "vendor" or "pcsc":
// the value, the two known ones and the backend used instead. Empty when CARDS is missing,
// empty or known.
QString unknownCardBackendText(const QString& settingsFile);

// Start-up: prepares the backend the settings file selects. For "vendor" it is
// loadCardLibraries (and fails the same way); for "pcsc" the PC/SC tables are published with
// the reader choice of the settings file, and nothing can be missing.
bool loadCardReaders(const QString& settingsFile, QString* missingFile);
// Publishes the PC/SC tables as the process-wide tables.
void usePcscCardReaders();

// The process-wide tables: empty (every operation then gives -1) until loadCardLibraries
// succeeded. Safe to read from any thread.
const CardReaders& cardReaders();

} // namespace shopshell
