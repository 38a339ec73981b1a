#pragma once

#include "Checks.h"

#include <QString>

namespace shopshell::check {

// "<the user's download folder>/shopshell-诊断-YYYYMMDD-HHMMSS.zip" for the current time.
QString defaultZipPath();

// Writes one zip for IT: the check's report (text and JSON), the support logs, and each
// settings file with every secret value replaced by "***". Secret values of the settings
// files are also blanked wherever they would appear in the other files. False with the
// reason in `error` when the file cannot be written (nothing is left behind then).
bool writeDiagnosticsZip(const QString& path, const Report& report, const Options& options,
                         QString* error);

} // namespace shopshell::check
