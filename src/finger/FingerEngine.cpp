/*
 * Runs the fingerprint reader control's start and stop sequence, builds 8-bit greyscale BMP
 * pictures, and chooses the reader from the settings file. FingerReaderSession owns a control made
 * by a factory: create must come before start, and the destructor frees the cache handle before
 * releasing the control. configuredFingerEngineFactory returns a factory that reads the settings
 * again on each call and gives a libfprint reader, a simulated reader or none.
 */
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
    // FingerReaderSession::FreeFPCacheDB gets whatever m_handle holds: 0 if start never ran, or
    // CreateFPCacheDB's handle if InitEngine failed.
    if (m_engine) {
        m_engine->FreeFPCacheDB(m_handle);
        m_engine.reset();
    }
}

bool FingerReaderSession::create(const FingerEngineFactory& factory)
{
    // Resetting first releases any earlier control before the factory runs; an empty factory
    // leaves the session without one.
    m_engine.reset();
    if (factory)
        m_engine = factory();
    return m_engine != nullptr;
}

bool FingerReaderSession::start(const std::function<void(IFingerEngine&)>& attachEvents)
{
    if (!m_engine)
        return false;
    // This handle is the one freed if InitEngine fails; on success CreateFPCacheDBEx's handle
    // replaces it.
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

QByteArray greyBmp(const unsigned char* pixels, int width, int height)
{
    const auto putLe16 = [](QByteArray& b, quint16 v) {
        b.append(char(v & 0xff)).append(char(v >> 8));
    };
    const auto putLe32 = [&putLe16](QByteArray& b, quint32 v) {
        putLe16(b, quint16(v & 0xffff));
        putLe16(b, quint16(v >> 16));
    };
    // Rows are rounded up to a multiple of four bytes: width 5 gives (5+3)&~3 = 8, so 3 padding
    // bytes per row.
    const int stride = (width + 3) & ~3;
    // 14-byte file header, 40-byte info header and 256 four-byte palette entries: pixels start at
    // byte 1078.
    const quint32 pixelOffset = 14 + 40 + 256 * 4;
    const quint32 imageSize = quint32(stride) * quint32(height);
    QByteArray bmp;
    bmp.reserve(int(pixelOffset + imageSize));
    bmp.append("BM");
    putLe32(bmp, pixelOffset + imageSize);
    putLe32(bmp, 0);
    putLe32(bmp, pixelOffset);
    putLe32(bmp, 40);
    putLe32(bmp, quint32(width));
    putLe32(bmp, quint32(height));
    putLe16(bmp, 1);
    putLe16(bmp, 8);
    putLe32(bmp, 0);
    putLe32(bmp, imageSize);
    // 2835 pixels per metre, horizontally and vertically.
    putLe32(bmp, 2835);
    putLe32(bmp, 2835);
    putLe32(bmp, 256);
    putLe32(bmp, 0);
    // Entry i has blue, green and red all equal to i, so each pixel byte is its own grey level.
    for (int i = 0; i < 256; ++i)
        bmp.append(char(i)).append(char(i)).append(char(i)).append(char(0));
    // A positive height in the header means the bottom row is stored first, so the input is walked
    // from its last row.
    for (int row = height - 1; row >= 0; --row) { // bottom-up rows
        bmp.append(reinterpret_cast<const char*>(pixels + std::size_t(row) * std::size_t(width)),
                   width);
        bmp.append(QByteArray(stride - width, '\0'));
    }
    return bmp;
}

FingerEngineFactory configuredFingerEngineFactory(IClock& clock, const QString& iniFile)
{
    // The clock is captured by reference and must outlive the factory; iniFile is copied.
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
        // Compared case-insensitively after trimming; an empty or unknown value gives no reader.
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
        // Only MODE "failstart" makes the simulated engine fail to start; every other mode gives a
        // working one.
        return std::make_unique<SimFingerEngine>(clock, folder, mode == u"failstart");
    };
}

} // namespace shopshell
