#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace shopshell {

// The fingerprint reader control as the windows use it: its operations, properties and
// events under the control's own names. Only plain data crosses this seam, so a reader
// can later live in a helper process.
//
// Result conventions every implementation keeps: InitEngine gives 0 when the reader is
// ready; AddRegTemplateStrToFPCacheDB gives 1 when the template was added;
// IdentificationInFPCacheDB gives the stored FPID or -1; GetTemplateAsStringEx gives the
// empty text after a failed enrollment.
//
// Events are delivered on the thread that created the control (the user-interface
// thread), never from inside one of the calls below.
class IFingerEngine
{
public:
    virtual ~IFingerEngine() = default;

    // Events. A window sets the ones it handles; unset ones are not delivered.
    std::function<void(bool AImageValid)> OnImageReceived;
    std::function<void(int AQuality)> OnFeatureInfo; // 0 good image, else poor
    std::function<void(bool ActionResult)> OnEnrollToFile;
    std::function<void(bool ActionResult, const QString& ATemplate)> OnCapture;
    // Beyond the control's own events: the reader reports itself too hot to scan (true) and
    // takes no finger until it has cooled (false). Readers without a temperature never send it.
    std::function<void(bool AHot)> OnTooHot;

    // Engine.
    virtual int InitEngine() = 0;
    virtual void EndEngine() = 0;
    virtual void CancelCapture() = 0;

    // Identification cache.
    virtual int CreateFPCacheDB() = 0;
    virtual int CreateFPCacheDBEx() = 0;
    virtual void FreeFPCacheDB(int fpcHandle) = 0;
    virtual int AddRegTemplateStrToFPCacheDB(int fpcHandle, int FPID,
                                             const QString& ARegTemplateStr) = 0;
    virtual int IdentificationInFPCacheDB(int fpcHandle, const QString& pVerTemplate, int& Score,
                                          int& ProcessedFPNumber) = 0;

    // Enrollment.
    virtual void BeginEnroll() = 0;
    virtual void CancelEnroll() = 0;
    virtual QString GetTemplateAsStringEx(const QString& AFPEngineVersion) = 0;

    // The last image as a complete picture file (its format told by its signature).
    virtual bool GetFingerImage(QByteArray& AFingerImage) = 0;

    // Properties.
    virtual void setFakeFunOn(int value) = 0;
    virtual int FakeFunOn() const = 0;
    virtual void setFPEngineVersion(const QString& value) = 0;
    virtual QString FPEngineVersion() const = 0;
    virtual bool IsRegister() const = 0;
    virtual int EnrollIndex() const = 0;
    virtual int EnrollCount() const = 0;
    virtual int LastQuality() const = 0;
};

// Creates a reader control; nullptr when none can be created (the reader then counts as
// not connected).
using FingerEngineFactory = std::function<std::unique_ptr<IFingerEngine>()>;

// The start and stop sequence that every fingerprint window runs:
//   create()   the control; false when it cannot be created.
//   start()    CreateFPCacheDB, attach the window's events, FakeFunOn := 1, InitEngine;
//              on a non-zero answer EndEngine and false; on 0 FPEngineVersion := "9" and
//              the cache handle from CreateFPCacheDBEx.
//   closing()  CancelCapture (the window's close request).
//   destructor FreeFPCacheDB(handle), then the control is released.
class FingerReaderSession
{
public:
    FingerReaderSession() = default;
    ~FingerReaderSession();
    FingerReaderSession(const FingerReaderSession&) = delete;
    FingerReaderSession& operator=(const FingerReaderSession&) = delete;

    bool create(const FingerEngineFactory& factory);
    bool start(const std::function<void(IFingerEngine&)>& attachEvents);
    void closing();

    bool exists() const { return m_engine != nullptr; }
    IFingerEngine* engine() const { return m_engine.get(); }
    int handle() const { return m_handle; }

private:
    std::unique_ptr<IFingerEngine> m_engine;
    int m_handle = 0;
};

// An 8-bit greyscale BMP (grey palette, rows padded to four bytes) of `pixels`, `height`
// rows of `width` bytes from the top row down: the picture format of the readers' images.
QByteArray greyBmp(const unsigned char* pixels, int width, int height);

// The reader chosen in set.ini, section DEVICES, key FINGER: "sim" gives the simulated
// reader (section FINGERSIM: DIR the press folder, relative to the data folder
// unless absolute, default "fingersim"; MODE "absent" for no reader or "failstart" for an
// engine that does not start); "libfprint" a reader through libfprint (key FPDEVICE: a part
// of the reader's name or driver id, empty for the first reader; where libfprint is not
// built in, no reader); any other value gives no reader, as on a machine without one. The file is
// read at each creation. `iniFile` empty: set.ini in the data folder.
FingerEngineFactory configuredFingerEngineFactory(class IClock& clock, const QString& iniFile = {});

} // namespace shopshell
