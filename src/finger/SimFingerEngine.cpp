/*
 * Simulates a fingerprint reader driven by "*.press" files in a folder. InitEngine starts a poll
 * timer; each tick poll() reads at most one press file and passes it to handlePress, which
 * produces a picture and a quality value, then either advances an enrollment or hands a capture
 * template to OnCapture. A template is the base64 of a header (magic, kind byte, 16-byte finger
 * digest) followed by SHA-256 filler, so only the digest carries identity. Caches map the digest
 * found in an enrollment template to an FPID, and a capture template of the same finger finds it.
 * The shared m_alive flag lets code that runs callbacks notice when a callback has destroyed the
 * engine.
 */
#include "finger/SimFingerEngine.h"

#include "common/Clock.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <numbers>

namespace shopshell {
namespace {

// The header is 4 magic bytes, 1 kind byte and the 16-byte digest, 21 bytes in all; templateDigest
// rejects anything shorter.
constexpr char kMagic[] = "SIMF";
constexpr char kKindEnroll = 1;
constexpr char kKindCapture = 2;
constexpr int kDigestSize = 16;
constexpr int kHeaderSize = 4 + 1 + kDigestSize;
// How long a reader that got too hot takes no finger.
constexpr qint64 kHotRestMs = 10000;
// The line of a press file that makes the reader too hot instead of pressing a finger.
constexpr char kHotLine[] = "!hot";

// First 16 bytes of SHA-256 of the finger's name: what identifies the finger.
QByteArray fingerDigest(const QString& finger)
{
    return QCryptographicHash::hash(finger.toUtf8(), QCryptographicHash::Sha256).left(kDigestSize);
}

// Minutiae-like filler: a SHA-256 chain over the digest, so the text is the same for the
// same finger on every machine.
QByteArray payload(const QByteArray& digest, char kind, int size)
{
    QByteArray out;
    out.reserve(size + 32);
    // Each block appends 32 hash bytes, seeded with the digest, the kind and a big-endian block
    // counter so that no two blocks repeat; a size of 1000 takes 32 blocks (1024 bytes), and
    // truncate trims the overshoot, which the reserve of size + 32 already covers.
    for (quint32 block = 0; out.size() < size; ++block) {
        QByteArray seed = digest;
        seed.append(kind);
        seed.append(char(block >> 24)).append(char(block >> 16));
        seed.append(char(block >> 8)).append(char(block));
        out.append(QCryptographicHash::hash(seed, QCryptographicHash::Sha256));
    }
    out.truncate(size);
    return out;
}

QString makeTemplate(const QString& finger, char kind)
{
    const QByteArray digest = fingerDigest(finger);
    // The first two digest bytes, read low byte first, give 0..279; for bytes 0x10 and 0x02 that
    // is 528 % 280 = 248, so an enrollment filler is 1228 bytes.
    const int spread = (quint8(digest[0]) | (quint8(digest[1]) << 8)) % 280;
    const int size = (kind == kKindEnroll ? 980 : 960) + spread;
    QByteArray raw(kMagic, 4);
    raw.append(kind);
    raw.append(digest);
    raw.append(payload(digest, kind, size));
    return QString::fromLatin1(raw.toBase64());
}

// The finger digest inside a template of this simulator; empty when it is none.
QByteArray templateDigest(const QString& text, char kind)
{
    const QByteArray raw = QByteArray::fromBase64(text.toLatin1());
    // The kind byte must match, so a capture template is never accepted where an enrollment
    // template is expected, and the reverse.
    if (raw.size() < kHeaderSize || !raw.startsWith(QByteArray(kMagic, 4)) || raw[4] != kind)
        return {};
    return raw.mid(5, kDigestSize);
}

} // namespace

SimFingerEngine::SimFingerEngine(IClock& clock, const QString& pressFolder, bool failStart,
                                 std::shared_ptr<SimFingerProbe> probe)
    : m_clock(clock), m_folder(pressFolder), m_failStart(failStart), m_probe(std::move(probe)),
      m_alive(std::make_shared<bool>(true))
{
    if (m_probe)
        ++m_probe->created;
}

SimFingerEngine::~SimFingerEngine()
{
    *m_alive = false;
    if (m_probe)
        m_probe->released = true;
}

QString SimFingerEngine::enrollTemplate(const QString& finger)
{
    return makeTemplate(finger, kKindEnroll);
}

QString SimFingerEngine::captureTemplate(const QString& finger)
{
    return makeTemplate(finger, kKindCapture);
}

// An 8-bit greyscale BMP of 256 x 288 pixels: ridges around a core whose place, spacing
// and swirl follow from the finger, shifted a little from press to press; a poor press is
// faint and noisy.
QByteArray SimFingerEngine::fingerImage(const QString& finger, int pressNumber, bool poor)
{
    constexpr int width = 256;
    constexpr int height = 288;
    const QByteArray d = fingerDigest(finger);
    const auto byte = [&d](int i) { return int(quint8(d[i])); };
    // The core sits up to 20 pixels off centre and moves 3 pixels right and 2 rows up with each
    // press number; period is 7..10 pixels, swirl 1.0..3.4, lobes 1 or 2, phase 0..2π.
    const double cx = 128 + (byte(2) % 41 - 20) + pressNumber * 3;
    const double cy = 150 + (byte(3) % 41 - 20) - pressNumber * 2;
    const double period = 7.0 + byte(4) % 4;
    const double swirl = 1.0 + (byte(5) % 25) / 10.0;
    const int lobes = 1 + byte(6) % 2;
    const double phase = byte(7) / 255.0 * 2 * std::numbers::pi;
    const double contrast = poor ? 0.3 : 1.0;
    // The noise seed mixes digest byte 8 with the press number, so each press gets different
    // noise.
    quint32 noise = quint32(byte(8)) * 2654435761u + quint32(pressNumber);

    QByteArray pixels(width * height, char(0));
    // Drawn bottom row first, so that the noise of a poor press falls as it always has.
    for (int row = height - 1; row >= 0; --row) {
        for (int x = 0; x < width; ++x) {
            const double dx = x - cx;
            const double dy = row - cy;
            // Pixels with e < 1 lie inside an ellipse with semi-axes 105 and 130; everything
            // outside stays at 250.
            const double e = (dx * dx) / (105.0 * 105.0) + (dy * dy) / (130.0 * 130.0);
            int value = 250;
            if (e < 1.0) {
                const double r = std::sqrt(dx * dx + dy * dy);
                const double theta = std::atan2(dy, dx);
                const double ridge = std::sin(2 * std::numbers::pi * r / period +
                                              swirl * std::sin(lobes * theta + phase));
                // In the outer band (e from 0.8 to 1) the ridges fade linearly to nothing.
                const double fade = e > 0.8 ? (1.0 - e) / 0.2 : 1.0;
                // With full contrast, ridge values from -1 to 1 give greys from 240 down to 40; a
                // poor press (0.3) stays between about 217 and 247.
                double v = 250 - fade * contrast * (110 + 100 * ridge);
                if (poor) {
                    // This linear congruential step advances the state; its top 6 bits give 0..63,
                    // so the offset is -32..31.
                    noise = noise * 1664525u + 1013904223u;
                    v += int(noise >> 26) - 32;
                }
                value = std::clamp(int(v), 0, 255);
            }
            pixels[row * width + x] = char(value);
        }
    }
    return greyBmp(reinterpret_cast<const unsigned char*>(pixels.constData()), width, height);
}

int SimFingerEngine::InitEngine()
{
    if (m_probe)
        ++m_probe->initCalls;
    // A failed start creates no timer and leaves the engine stopped.
    if (m_failStart)
        return 2; // no device answered
    m_started = true;
    m_capturing = true;
    // The timer is created once and reused whenever the engine is started again; its callback
    // holds `this`, and the engine owns the timer.
    if (!m_pollTimer)
        m_pollTimer = m_clock.createTimer([this] { poll(); });
    m_pollTimer->start(std::chrono::milliseconds(100), false);
    return 0;
}

void SimFingerEngine::EndEngine()
{
    m_started = false;
    m_capturing = false;
    if (m_pollTimer)
        m_pollTimer->stop();
}

// m_started stays set, but polling stops until InitEngine runs again.
void SimFingerEngine::CancelCapture()
{
    if (m_probe)
        ++m_probe->cancelCaptureCalls;
    m_capturing = false;
    if (m_pollTimer)
        m_pollTimer->stop();
}

int SimFingerEngine::CreateFPCacheDB()
{
    // Handles count up from 1 and are never reused; indexing m_caches creates an empty cache.
    const int handle = m_nextHandle++;
    m_caches[handle];
    return handle;
}

int SimFingerEngine::CreateFPCacheDBEx()
{
    return CreateFPCacheDB();
}

void SimFingerEngine::FreeFPCacheDB(int fpcHandle)
{
    if (m_probe)
        ++m_probe->freeCalls;
    // Erasing an unknown handle does nothing.
    m_caches.erase(fpcHandle);
}

int SimFingerEngine::AddRegTemplateStrToFPCacheDB(int fpcHandle, int FPID,
                                                  const QString& ARegTemplateStr)
{
    const auto cache = m_caches.find(fpcHandle);
    if (cache == m_caches.end())
        return 0;
    const QByteArray digest = templateDigest(ARegTemplateStr, kKindEnroll);
    if (digest.isEmpty())
        return 0;
    // A repeated finger keeps its first FPID, but count still grows, so ProcessedFPNumber counts
    // every add.
    if (!cache->second.byFinger.contains(digest))
        cache->second.byFinger.insert(digest, FPID);
    ++cache->second.count;
    return 1;
}

int SimFingerEngine::IdentificationInFPCacheDB(int fpcHandle, const QString& pVerTemplate,
                                               int& Score, int& ProcessedFPNumber)
{
    ProcessedFPNumber = 0;
    const auto cache = m_caches.find(fpcHandle);
    if (cache == m_caches.end())
        return -1;
    // ProcessedFPNumber is set even on a miss; Score is written only on a hit.
    ProcessedFPNumber = cache->second.count;
    const QByteArray digest = templateDigest(pVerTemplate, kKindCapture);
    const auto hit = cache->second.byFinger.constFind(digest);
    if (digest.isEmpty() || hit == cache->second.byFinger.cend())
        return -1;
    Score = 100;
    return hit.value();
}

void SimFingerEngine::BeginEnroll()
{
    m_isRegister = true;
    // m_enrollIndex counts down from 3; handlePress turns it into press numbers 1, 2 and 3.
    m_enrollIndex = 3;
    m_enrollFinger.clear();
    m_enrolledTemplate.clear();
}

void SimFingerEngine::CancelEnroll()
{
    m_isRegister = false;
    m_enrollIndex = 0;
    m_enrollFinger.clear();
}

QString SimFingerEngine::GetTemplateAsStringEx(const QString& AFPEngineVersion)
{
    if (AFPEngineVersion != u"9")
        return {};
    return m_enrolledTemplate;
}

bool SimFingerEngine::GetFingerImage(QByteArray& AFingerImage)
{
    // Returns false until the first press has drawn a picture.
    if (m_lastImage.isEmpty())
        return false;
    AFingerImage = m_lastImage;
    return true;
}

void SimFingerEngine::poll()
{
    // A window's message box runs a nested event loop inside an event handler; presses
    // wait until that handler has returned, as with a real reader.
    if (!m_started || !m_capturing || m_delivering)
        return;
    if (m_hot) {
        if (m_clock.tickMs() < m_coolAt)
            return; // presses wait while the reader is too hot
        m_hot = false;
        if (OnTooHot) {
            // OnTooHot may destroy this engine, so it is checked before anything else is touched.
            const std::weak_ptr<bool> alive = m_alive;
            OnTooHot(false);
            if (alive.expired() || !*alive.lock())
                return;
        }
    }
    QDir dir(m_folder);
    const QStringList names = dir.entryList({QStringLiteral("*.press")}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Only the first 4096 bytes of a file are read.
        const QString text = QString::fromUtf8(file.read(4096)).trimmed();
        file.close();
        if (text.isEmpty()) {
            // Still being written, or left empty: give the writer a second.
            const QDateTime modified = QFileInfo(path).lastModified();
            // An empty file modified less than a second ago is left for its writer; an older one,
            // or one with no valid time, is deleted.
            if (modified.isValid() && modified.secsTo(QDateTime::currentDateTime()) < 1)
                continue;
            QFile::remove(path);
            continue;
        }
        // The file is deleted before any callback runs, so a callback that ends the engine cannot
        // cause it to be read again.
        QFile::remove(path);
        const QStringList words =
            text.section(u'\n', 0, 0).simplified().split(u' ', Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        if (words.first() == QLatin1String(kHotLine)) {
            m_hot = true;
            m_coolAt = m_clock.tickMs() + kHotRestMs;
            if (OnTooHot)
                OnTooHot(true);
            // Later polls return early until m_coolAt has passed.
            return;
        }
        const bool poor = words.size() > 1 &&
                          words.at(1).compare(QLatin1String("poor"), Qt::CaseInsensitive) == 0;
        handlePress(words.first().trimmed(), poor);
        return; // one press per poll
    }
}

void SimFingerEngine::handlePress(const QString& finger, bool poor)
{
    if (m_probe)
        ++m_probe->pressesTaken;
    const std::weak_ptr<bool> alive = m_alive;
    // Reset clears m_delivering on every return path, but only while the engine is alive, since
    // the flag's address dangles after destruction.
    const auto gone = [&alive] { return alive.expired() || !*alive.lock(); };
    m_delivering = true;
    struct Reset
    {
        std::weak_ptr<bool> alive;
        bool* flag;
        ~Reset()
        {
            if (auto a = alive.lock(); a && *a)
                *flag = false;
        }
    } reset{alive, &m_delivering};

    const QByteArray digest = fingerDigest(finger);
    // Outside an enrollment the press number is 0; during one, 4 − 3 = 1 for the first press.
    const int pressNumber = m_isRegister ? 4 - m_enrollIndex : 0;
    // A poor press gets a quality of 20..34, a good one 62..91.
    m_lastQuality = poor ? 20 + quint8(digest[9]) % 15 : 62 + quint8(digest[10]) % 30;
    m_lastImage = fingerImage(finger, pressNumber, poor);
    if (OnImageReceived) {
        OnImageReceived(true);
        if (gone())
            return;
    }
    if (OnFeatureInfo) {
        OnFeatureInfo(poor ? 1 : 0);
        if (gone())
            return;
    }
    if (m_isRegister) {
        // A poor press still delivers its picture and quality, but m_enrollIndex is unchanged.
        if (poor)
            return; // a poor image does not count towards the enrollment
        if (m_enrollFinger.isEmpty())
            m_enrollFinger = finger;
        if (finger != m_enrollFinger) {
            m_isRegister = false;
            m_enrollIndex = 0;
            m_enrolledTemplate.clear();
            if (OnEnrollToFile)
                OnEnrollToFile(false);
            return;
        }
        // From 3, the index falls to 2, then 1, then 0; the third good press of the same finger
        // completes the enrollment.
        if (--m_enrollIndex > 0)
            return;
        m_isRegister = false;
        m_enrolledTemplate = enrollTemplate(finger);
        if (OnEnrollToFile)
            OnEnrollToFile(true);
        return;
    }
    if (OnCapture)
        OnCapture(!poor, poor ? QString() : captureTemplate(finger));
}

} // namespace shopshell
