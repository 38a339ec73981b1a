#include "finger/FingerEngine.h"

#include "common/AppDir.h"
#include "common/Profile.h"
#include "common/Settings.h"
#include "finger/SimFingerEngine.h"
#ifdef SHOPSHELL_HAVE_LIBFPRINT
#include "finger/LibfprintEngine.h"
#endif

#include <QDir>

namespace shopshell {

FingerReaderSession::~FingerReaderSession()
{
    if (m_engine) {
        m_engine->FreeFPCacheDB(m_handle);
        m_engine.reset();
    }
}

bool FingerReaderSession::create(const FingerEngineFactory& factory)
{
    m_engine.reset();
    if (factory)
        m_engine = factory();
    return m_engine != nullptr;
}

bool FingerReaderSession::start(const std::function<void(IFingerEngine&)>& attachEvents)
{
    if (!m_engine)
        return false;
    m_handle = m_engine->CreateFPCacheDB();
    if (attachEvents)
        attachEvents(*m_engine);
    m_engine->setFakeFunOn(1);
    if (m_engine->InitEngine() != 0) {
        m_engine->EndEngine();
        return false;
    }
    m_engine->setFPEngineVersion(QStringLiteral("9"));
    m_handle = m_engine->CreateFPCacheDBEx();
    return true;
}

void FingerReaderSession::closing()
{
    if (m_engine)
        m_engine->CancelCapture();
}

FingerEngineFactory configuredFingerEngineFactory(IClock& clock, const QString& iniFile)
{
    return [&clock, iniFile]() -> std::unique_ptr<IFingerEngine> {
        // Read at every creation: set.ini is never cached.
        const QString ini = iniFile.isEmpty() ? settingsFile() : iniFile;
        const QString kind =
            profile::read(ini, QStringLiteral("DEVICES"), QStringLiteral("FINGER"), {}).trimmed();
#ifdef SHOPSHELL_HAVE_LIBFPRINT
        if (kind.compare(QLatin1String("libfprint"), Qt::CaseInsensitive) == 0) {
            const QString device =
                profile::read(ini, QStringLiteral("DEVICES"), QStringLiteral("FPDEVICE"), {});
            return systemLibfprintReaders().createEngine(clock, device);
        }
#endif
        if (kind.compare(QLatin1String("sim"), Qt::CaseInsensitive) != 0)
            return nullptr; // no reader control on this machine
#ifdef SHOPSHELL_NO_BUILTIN_SIMULATORS
        return nullptr; // a production build has no simulated reader
#endif
        const QString mode =
            profile::read(ini, QStringLiteral("FINGERSIM"), QStringLiteral("MODE"), {})
                .trimmed()
                .toLower();
        if (mode == u"absent")
            return nullptr;
        QString folder = profile::read(ini, QStringLiteral("FINGERSIM"), QStringLiteral("DIR"),
                                       QStringLiteral("fingersim"))
                             .trimmed();
        if (folder.isEmpty())
            folder = QStringLiteral("fingersim");
        if (QDir::isRelativePath(folder))
            folder = dataFile(folder);
        QDir().mkpath(folder);
        return std::make_unique<SimFingerEngine>(clock, folder, mode == u"failstart");
    };
}

} // namespace shopshell
