#pragma once

#include <QString>

namespace shopshell {

// One shared library opened by file path, closed on destruction. The platform file
// (DynamicLibrary_posix.cpp or DynamicLibrary_win.cpp) is chosen by CMake.
class DynamicLibrary
{
public:
    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Opens the file; false (and a reason in `error`) when it cannot be loaded.
    bool open(const QString& path, QString* error);
    void close();
    bool isOpen() const { return m_handle != nullptr; }
    // Address of an exported function, nullptr when the library lacks it.
    void* symbol(const char* name) const;

private:
    void* m_handle = nullptr;
};

} // namespace shopshell
