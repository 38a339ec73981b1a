#pragma once

#include "finger/FingerEngine.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <vector>

namespace shopshell {

class IClock;
class ITimer;

// What a test may observe of a simulated reader after the window that owned it is gone.
struct SimFingerProbe
{
    int created = 0;
    int initCalls = 0;
    int cancelCaptureCalls = 0;
    int freeCalls = 0;
    int pressesTaken = 0;
    bool released = false;
};

// A reader that behaves like the real one, fed by finger presses scripted from outside the
// program: every file named "*.press" that appears in the press folder is one press. Its
// first line names the finger (any text without spaces, e.g. "alice-right-index"); the
// optional word "poor" after the name makes it a poor image. Files are taken in name order,
// one per poll (every 100 ms), and deleted once read; write them under another name and
// rename them so that no half-written press is read. Presses wait in the folder until the
// engine has started.
//
// A file whose first line is "!hot" instead of a finger makes the reader too hot to scan,
// as a real reader gets after a long wait for a finger: it says so (OnTooHot(true)), takes
// no press for the next 10 seconds of its clock, then says it has cooled (OnTooHot(false))
// and takes the presses that waited meanwhile.
//
// Each press delivers a fingerprint picture (a BMP drawn from the finger's name) and a
// quality event. During an enrollment three good presses of the same finger give the
// finger's template; a press of another finger ends the enrollment as failed. Outside an
// enrollment a press is captured and handed over for identification. Templates depend only
// on the finger (the same text every time), about 1,340 to 1,710 characters; identification
// finds the FPID under which a template of the same finger was added to the cache.
class SimFingerEngine : public IFingerEngine
{
public:
    SimFingerEngine(IClock& clock, const QString& pressFolder, bool failStart = false,
                    std::shared_ptr<SimFingerProbe> probe = {});
    ~SimFingerEngine() override;

    // The texts and the picture the simulator produces for a finger.
    static QString enrollTemplate(const QString& finger);
    static QString captureTemplate(const QString& finger);
    static QByteArray fingerImage(const QString& finger, int pressNumber, bool poor);

    int InitEngine() override;
    void EndEngine() override;
    void CancelCapture() override;
    int CreateFPCacheDB() override;
    int CreateFPCacheDBEx() override;
    void FreeFPCacheDB(int fpcHandle) override;
    int AddRegTemplateStrToFPCacheDB(int fpcHandle, int FPID,
                                     const QString& ARegTemplateStr) override;
    int IdentificationInFPCacheDB(int fpcHandle, const QString& pVerTemplate, int& Score,
                                  int& ProcessedFPNumber) override;
    void BeginEnroll() override;
    void CancelEnroll() override;
    QString GetTemplateAsStringEx(const QString& AFPEngineVersion) override;
    bool GetFingerImage(QByteArray& AFingerImage) override;
    void setFakeFunOn(int value) override { m_fakeFunOn = value; }
    int FakeFunOn() const override { return m_fakeFunOn; }
    void setFPEngineVersion(const QString& value) override { m_engineVersion = value; }
    QString FPEngineVersion() const override { return m_engineVersion; }
    bool IsRegister() const override { return m_isRegister; }
    int EnrollIndex() const override { return m_enrollIndex; }
    int EnrollCount() const override { return 3; }
    int LastQuality() const override { return m_lastQuality; }

private:
    struct Cache
    {
        QHash<QByteArray, int> byFinger; // finger digest -> first FPID added
        int count = 0;
    };

    void poll();
    void handlePress(const QString& finger, bool poor);

    IClock& m_clock;
    QString m_folder;
    bool m_failStart;
    std::shared_ptr<SimFingerProbe> m_probe;
    std::shared_ptr<bool> m_alive;
    std::unique_ptr<ITimer> m_pollTimer;

    bool m_started = false;
    bool m_capturing = false;
    bool m_delivering = false;
    bool m_hot = false;
    qint64 m_coolAt = 0; // the tick count at which a hot reader has cooled
    int m_fakeFunOn = 0;
    QString m_engineVersion;
    bool m_isRegister = false;
    int m_enrollIndex = 0;
    QString m_enrollFinger;
    QString m_enrolledTemplate;
    int m_lastQuality = 0;
    QByteArray m_lastImage;
    std::map<int, Cache> m_caches;
    int m_nextHandle = 1;
};

} // namespace shopshell
