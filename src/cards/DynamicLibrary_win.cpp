/*
 * Windows form of DynamicLibrary: the HMODULE from LoadLibraryExW is kept as a plain pointer, and
 * open, close and symbol all treat a null handle as closed.
 */
#include "DynamicLibrary.h"

#include <QDir>

#include <windows.h>

namespace shopshell {

DynamicLibrary::~DynamicLibrary()
{
    close();
}

bool DynamicLibrary::open(const QString& path, QString* error)
{
    // Reopening first frees any library this object already holds, so the old handle is not lost.
    close();
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    // Search the library's own folder for its dependencies, not the current directory.
    m_handle = reinterpret_cast<void*>(
        LoadLibraryExW(native.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    // The reason given is only the Win32 error code from GetLastError, with no message text.
    if (!m_handle && error)
        *error = QStringLiteral("LoadLibrary error %1").arg(GetLastError());
    return m_handle != nullptr;
}

void DynamicLibrary::close()
{
    if (m_handle)
        FreeLibrary(reinterpret_cast<HMODULE>(m_handle));
    m_handle = nullptr;
}

void* DynamicLibrary::symbol(const char* name) const
{
    if (!m_handle)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(m_handle), name));
}

} // namespace shopshell
