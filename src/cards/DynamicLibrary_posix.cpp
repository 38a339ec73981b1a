#include "DynamicLibrary.h"

#include <QFile>

#include <dlfcn.h>

namespace shopshell {

DynamicLibrary::~DynamicLibrary()
{
    close();
}

bool DynamicLibrary::open(const QString& path, QString* error)
{
    close();
    // RTLD_LOCAL keeps the two libraries' symbols apart from each other and from the
    // program; RTLD_NOW reports a library that cannot be bound here, not at the first call.
    m_handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle && error) {
        const char* reason = dlerror();
        *error = reason ? QString::fromLocal8Bit(reason) : QString();
    }
    return m_handle != nullptr;
}

void DynamicLibrary::close()
{
    if (m_handle)
        dlclose(m_handle);
    m_handle = nullptr;
}

void* DynamicLibrary::symbol(const char* name) const
{
    return m_handle ? dlsym(m_handle, name) : nullptr;
}

} // namespace shopshell
