#include <fprint.h>

#include "finger/LibfprintEngine.h"

#include "common/BackgroundWork.h"
#include "common/Clock.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QtDebug>

#include <chrono>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace shopshell {

class LibfprintEngine;

namespace {

using namespace std::chrono_literals;

// How long a control waits for the reader to open (a previous window's close included).
constexpr auto kOpenDeadline = 30s;
// The pause before the next scan after the reader reported an error, so a reader that keeps
// failing is not asked again and again.
constexpr auto kErrorPause = 1s;
// A reader too hot to scan says when its temperature changes; this is the longest pause
// before it is looked at again all the same (a refusal without such a change).
constexpr auto kHotRecheck = 10s;
// Quality figures this engine reports (libfprint rates no image): an accepted press, a
// press the reader asked to repeat.
constexpr int kGoodQuality = 100;
constexpr int kPoorQuality = 0;

// The state of one reader that outlives the controls: whether it is open, which operation
// runs on it, and which control (if any) owns it now.
struct DeviceSlot : std::enable_shared_from_this<DeviceSlot>
{
    enum class State
    {
        Closed,
        Opening,
        Open,
        Closing
    };

    explicit DeviceSlot(FpDevice* dev) : device(FP_DEVICE(g_object_ref(dev)))
    {
        temperatureHandler = g_signal_connect(device, "notify::temperature",
                                              G_CALLBACK(&DeviceSlot::temperatureNotified), this);
    }
    ~DeviceSlot()
    {
        g_signal_handler_disconnect(device, temperatureHandler);
        g_object_unref(device);
    }
    DeviceSlot(const DeviceSlot&) = delete;
    DeviceSlot& operator=(const DeviceSlot&) = delete;

    FpDevice* device;
    State state = State::Closed;
    GCancellable* opCancel = nullptr; // the running enrollment or identification
    LibfprintEngine* owner = nullptr;
    // True once the owner has the reader open; an owner still waiting for an earlier
    // control's operation to end does not keep the reader open.
    bool ownerStarted = false;
    // A control waits in InitEngine for the open it started; an open that ends after its
    // control gave up closes the reader again.
    bool openAwaited = false;
    quint64 lastSequence = 0;   // the number of the last operation started on the reader
    std::function<void()> wake; // set while a control waits for the reader
    // Set by the control that has the reader open: libfprint changed the reader's temperature.
    std::function<void()> temperatureChanged;
    gulong temperatureHandler = 0;

    bool operationRunning() const { return opCancel != nullptr; }
    void notify()
    {
        if (wake)
            wake();
    }
    void closeWhenIdle();

    static void temperatureNotified(GObject*, GParamSpec*, gpointer data)
    {
        auto* slot = static_cast<DeviceSlot*>(data);
        if (slot->temperatureChanged)
            slot->temperatureChanged();
    }
};

// Carries the slot through a libfprint callback; the callback takes it back.
struct CallbackData
{
    std::shared_ptr<DeviceSlot> slot;
    quint64 sequence = 0;
};

void onClosed(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<CallbackData> cb(static_cast<CallbackData*>(data));
    GError* error = nullptr;
    if (!fp_device_close_finish(FP_DEVICE(source), result, &error)) {
        qWarning().noquote() << QStringLiteral("Fingerprint reader did not close cleanly: %1")
                                    .arg(QString::fromUtf8(error->message));
        g_error_free(error);
    }
    cb->slot->state = DeviceSlot::State::Closed;
    cb->slot->notify();
}

void DeviceSlot::closeWhenIdle()
{
    if ((owner && ownerStarted) || state != State::Open || operationRunning())
        return;
    state = State::Closing;
    // The slot is kept alive by the callback until the close has finished.
    auto* cb = new CallbackData{shared_from_this(), 0};
    fp_device_close(device, nullptr, onClosed, cb);
}

// The picture a print was made from, as a BMP; empty when the reader gave none.
QByteArray printImage(FpPrint* print)
{
    if (!print)
        return {};
    FpImage* image = fp_print_get_image(print);
    if (!image)
        return {};
    gsize length = 0;
    const guchar* data = fp_image_get_data(image, &length);
    const int width = int(fp_image_get_width(image));
    const int height = int(fp_image_get_height(image));
    if (!data || width <= 0 || height <= 0 || length < gsize(width) * gsize(height))
        return {};
    return greyBmp(data, width, height);
}

bool isCancelled(const GError* error)
{
    return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

bool isTooHot(const GError* error)
{
    return error && g_error_matches(error, FP_DEVICE_ERROR, FP_DEVICE_ERROR_TOO_HOT);
}

} // namespace

struct LibfprintReaders::Private
{
    FpContext* context = nullptr;
    std::vector<std::shared_ptr<DeviceSlot>> slots;

    std::shared_ptr<DeviceSlot> slotFor(FpDevice* device)
    {
        for (const auto& slot : slots) {
            if (slot->device == device)
                return slot;
        }
        slots.push_back(std::make_shared<DeviceSlot>(device));
        return slots.back();
    }
};

// One reader control. Enrollment and identification run as libfprint's asynchronous
// operations; their results arrive as the control's events on the user-interface thread.
class LibfprintEngine final : public IFingerEngine
{
public:
    LibfprintEngine(IClock& clock, std::shared_ptr<DeviceSlot> slot)
        : m_clock(clock), m_slot(std::move(slot))
    {
        m_pumpTimer = m_clock.createTimer([this] { pump(); });
        FpDevice* dev = m_slot->device;
        m_info.driver = QString::fromUtf8(fp_device_get_driver(dev));
        m_info.name = QString::fromUtf8(fp_device_get_name(dev));
        m_info.enrollStages = fp_device_get_nr_enroll_stages(dev);
        m_info.storesPrints = fp_device_has_feature(dev, FP_DEVICE_FEATURE_STORAGE);
        m_info.identifies = fp_device_has_feature(dev, FP_DEVICE_FEATURE_IDENTIFY);
        m_info.deliversImages = fp_device_has_feature(dev, FP_DEVICE_FEATURE_CAPTURE);
    }

    ~LibfprintEngine() override
    {
        m_pumpTimer.reset();
        stopAll();
        if (m_slot->owner == this) {
            m_slot->owner = nullptr;
            m_slot->temperatureChanged = nullptr;
        }
        for (auto& [handle, cache] : m_caches)
            releaseCache(cache);
        m_slot->closeWhenIdle();
    }

    const LibfprintReaderInfo& info() const { return m_info; }

    int InitEngine() override
    {
        // Callbacks come through GLib's default main context: Qt must be running it.
        const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib"))
            return 3;
        if (m_slot->owner && m_slot->owner != this)
            return 4; // another window uses this reader
        if (OnCapture && !m_info.identifies)
            return 5; // a window that identifies needs a reader that can
        m_slot->owner = this;
        m_slot->ownerStarted = false;
        m_stopped = false;

        const qint64 deadline =
            m_clock.tickMs() +
            std::chrono::duration_cast<std::chrono::milliseconds>(kOpenDeadline).count();
        // The previous window's close (and any operation it cancelled) finishes first.
        if (!waitFor([this] { return m_slot->state == DeviceSlot::State::Closed; }, deadline)) {
            return 2;
        }
        m_slot->state = DeviceSlot::State::Opening;
        m_openCancel = g_cancellable_new();
        auto* cb = new CallbackData{m_slot, 0};
        m_slot->openAwaited = true;
        fp_device_open(m_slot->device, m_openCancel, &LibfprintEngine::onOpened, cb);
        const bool settled =
            waitFor([this] { return m_slot->state != DeviceSlot::State::Opening; }, deadline);
        m_slot->openAwaited = false;
        if (!settled)
            g_cancellable_cancel(m_openCancel); // the open's end closes the reader again
        g_clear_object(&m_openCancel);
        if (!settled || m_stopped || m_slot->state != DeviceSlot::State::Open) {
            return 1;
        }
        m_started = true;
        m_slot->ownerStarted = true;
        m_slot->temperatureChanged = [this] { schedulePump(0ms); };
        m_capturing = true;
        schedulePump(0ms);
        return 0;
    }

    void EndEngine() override
    {
        m_started = false;
        stopAll();
    }

    void CancelCapture() override
    {
        m_capturing = false;
        stopAll();
        m_slot->notify(); // a control still waiting for the reader gives up
    }

    int CreateFPCacheDB() override
    {
        const int handle = m_nextHandle++;
        m_caches[handle];
        m_galleryHandle = handle;
        galleryChanged();
        return handle;
    }

    int CreateFPCacheDBEx() override { return CreateFPCacheDB(); }

    void FreeFPCacheDB(int fpcHandle) override
    {
        const auto it = m_caches.find(fpcHandle);
        if (it == m_caches.end())
            return;
        releaseCache(it->second);
        m_caches.erase(it);
        if (fpcHandle == m_galleryHandle)
            galleryChanged();
    }

    int AddRegTemplateStrToFPCacheDB(int fpcHandle, int FPID,
                                     const QString& ARegTemplateStr) override
    {
        const auto cache = m_caches.find(fpcHandle);
        if (cache == m_caches.end())
            return 0;
        FpPrint* print = decodeTemplate(ARegTemplateStr);
        if (!print)
            return 0;
        if (!fp_print_compatible(print, m_slot->device)) {
            g_object_unref(print); // a print of another reader type
            return 0;
        }
        cache->second.push_back({FPID, print});
        if (fpcHandle == m_galleryHandle)
            galleryChanged();
        return 1;
    }

    int IdentificationInFPCacheDB(int fpcHandle, const QString& pVerTemplate, int& Score,
                                  int& ProcessedFPNumber) override
    {
        ProcessedFPNumber = 0;
        const auto cache = m_caches.find(fpcHandle);
        if (cache == m_caches.end() || pVerTemplate.isEmpty() || pVerTemplate != m_lastScan)
            return -1;
        ProcessedFPNumber = m_lastGallerySize;
        if (m_lastMatch == -1 || fpcHandle != m_lastScanHandle)
            return -1;
        Score = 100;
        return m_lastMatch;
    }

    void BeginEnroll() override
    {
        m_isRegister = true;
        m_enrollIndex = m_info.enrollStages;
        m_enrolledTemplate.clear();
        m_enrollFresh = true; // a running enrollment is not continued
        schedulePump(0ms);
    }

    void CancelEnroll() override
    {
        m_isRegister = false;
        m_enrollIndex = 0;
        schedulePump(0ms);
    }

    QString GetTemplateAsStringEx(const QString& AFPEngineVersion) override
    {
        if (AFPEngineVersion != u"9")
            return {};
        return m_enrolledTemplate;
    }

    bool GetFingerImage(QByteArray& AFingerImage) override
    {
        if (m_lastImage.isEmpty())
            return false;
        AFingerImage = m_lastImage;
        return true;
    }

    void setFakeFunOn(int value) override { m_fakeFunOn = value; }
    int FakeFunOn() const override { return m_fakeFunOn; }
    void setFPEngineVersion(const QString& value) override { m_engineVersion = value; }
    QString FPEngineVersion() const override { return m_engineVersion; }
    bool IsRegister() const override { return m_isRegister; }
    int EnrollIndex() const override { return m_enrollIndex; }
    int EnrollCount() const override { return m_info.enrollStages; }
    int LastQuality() const override { return m_lastQuality; }

private:
    enum class Op
    {
        None,
        Enroll,
        Identify
    };
    struct Entry
    {
        int fpid;
        FpPrint* print;
    };
    using Cache = std::vector<Entry>;

    static void releaseCache(Cache& cache)
    {
        for (const Entry& e : cache)
            g_object_unref(e.print);
        cache.clear();
    }

    // A template text of this engine: the serialised print in Base64. Anything else
    // (another reader's template, damaged text) gives nullptr.
    static FpPrint* decodeTemplate(const QString& text)
    {
        const QByteArray ascii = text.toLatin1();
        if (ascii.isEmpty() || text.size() != ascii.size())
            return nullptr;
        const auto decoded =
            QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.isEmpty())
            return nullptr;
        GError* error = nullptr;
        FpPrint* print =
            fp_print_deserialize(reinterpret_cast<const guchar*>(decoded.decoded.constData()),
                                 gsize(decoded.decoded.size()), &error);
        if (!print) {
            g_clear_error(&error);
            return nullptr;
        }
        if (g_object_is_floating(print))
            g_object_ref_sink(print);
        return print;
    }

    // Runs a tracked local loop of the window's thread until `done` holds, the control is
    // stopped, the deadline (a tick count) passes or the program quits. False unless `done`
    // holds.
    bool waitFor(const std::function<bool()>& done, qint64 deadline)
    {
        LocalLoop loop;
        auto timer = m_clock.createTimer([&loop] { loop.wake(); });
        m_slot->wake = [&loop] { loop.wake(); };
        while (!done() && !m_stopped) {
            const qint64 left = deadline - m_clock.tickMs();
            if (left <= 0)
                break;
            timer->start(std::chrono::milliseconds(left), true);
            if (!loop.exec())
                break;
        }
        m_slot->wake = nullptr;
        return done() && !m_stopped;
    }

    static void onOpened(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<CallbackData> cb(static_cast<CallbackData*>(data));
        DeviceSlot& slot = *cb->slot;
        GError* error = nullptr;
        if (fp_device_open_finish(FP_DEVICE(source), result, &error)) {
            slot.state = DeviceSlot::State::Open;
            // The control gave up meanwhile (closed, or out of time), and the next one may
            // already wait for the reader to be closed.
            if (!slot.openAwaited)
                slot.closeWhenIdle();
        } else {
            if (!isCancelled(error)) {
                qWarning().noquote() << QStringLiteral("Fingerprint reader did not open: %1")
                                            .arg(QString::fromUtf8(error->message));
            }
            g_error_free(error);
            slot.state = DeviceSlot::State::Closed;
        }
        slot.notify();
    }

    void stopAll()
    {
        m_stopped = true;
        if (m_openCancel)
            g_cancellable_cancel(m_openCancel);
        if (m_slot->opCancel && m_slot->owner == this)
            g_cancellable_cancel(m_slot->opCancel);
        // A wait of this control for the reader ends now, not at its deadline.
        if (m_slot->owner == this && m_slot->wake)
            m_slot->wake();
    }

    // The identification running now looks for fingers of an earlier gallery: it is
    // cancelled at once, so no finger laid on the reader from now on is taken by it and
    // answered with a stale "not found". Templates arrive in one burst from the window's
    // handler; the next identification starts after it, with the whole gallery.
    void galleryChanged()
    {
        ++m_galleryVersion;
        if (m_slot->owner == this && m_op == Op::Identify && m_slot->opCancel)
            g_cancellable_cancel(m_slot->opCancel); // its end pumps again
        schedulePump(0ms);
    }

    void schedulePump(std::chrono::milliseconds delay)
    {
        if (m_pumpTimer)
            m_pumpTimer->start(delay, true);
    }

    // Starts what the window wants next, or cancels what it no longer wants; called after
    // every change, outside the window's own handlers.
    void pump()
    {
        if (!m_started || m_stopped || m_slot->state != DeviceSlot::State::Open)
            return;
        if (m_slot->operationRunning()) {
            const bool wrongOp = (m_isRegister && m_op != Op::Enroll) ||
                                 (!m_isRegister && m_op == Op::Enroll) ||
                                 (m_op == Op::Enroll && m_enrollFresh) ||
                                 (m_op == Op::Identify && m_opGallery != m_galleryVersion);
            if (wrongOp)
                g_cancellable_cancel(m_slot->opCancel); // its end pumps again
            return;
        }
        const bool identify = m_capturing && OnCapture && m_info.identifies;
        if (!m_isRegister && !identify)
            return;
        if (restingWhileHot())
            return;
        if (m_isRegister)
            startEnroll();
        else
            startIdentify();
    }

    // A reader too hot to scan refuses every operation until it has cooled (libfprint models
    // the temperature of readers that must not run for long). None is started meanwhile, so
    // there is no round of refusals, and the window tells the staff why no finger is taken.
    // True while resting.
    bool restingWhileHot()
    {
        const bool hot =
            m_hotRefused || fp_device_get_temperature(m_slot->device) == FP_TEMPERATURE_HOT;
        m_hotRefused = false;
        if (hot)
            schedulePump(std::chrono::duration_cast<std::chrono::milliseconds>(kHotRecheck));
        if (hot != m_hot) {
            m_hot = hot;
            if (hot)
                qWarning("Fingerprint reader too hot to scan: waiting until it has cooled");
            if (OnTooHot) {
                const std::shared_ptr<DeviceSlot> slot = m_slot;
                OnTooHot(hot);
                if (slot->owner != this)
                    return true; // the window closed meanwhile
            }
        }
        return hot;
    }

    void beginOp(Op op)
    {
        m_op = op;
        m_slot->opCancel = g_cancellable_new();
        // Numbered per reader, so a callback of an earlier control never reaches this one.
        m_opSequence = ++m_slot->lastSequence;
    }

    void endOp()
    {
        g_clear_object(&m_slot->opCancel);
        m_op = Op::None;
    }

    void startEnroll()
    {
        beginOp(Op::Enroll);
        m_enrollFresh = false;
        m_enrollIndex = m_info.enrollStages;
        FpPrint* templ = fp_print_new(m_slot->device); // floating: the call takes it
        fp_device_enroll(m_slot->device, templ, m_slot->opCancel,
                         &LibfprintEngine::onEnrollProgress, new CallbackData{m_slot, m_opSequence},
                         &LibfprintEngine::freeData, &LibfprintEngine::onEnrolled,
                         new CallbackData{m_slot, m_opSequence});
    }

    void startIdentify()
    {
        const auto cache = m_caches.find(m_galleryHandle);
        GPtrArray* gallery = g_ptr_array_new_with_free_func(g_object_unref);
        m_galleryIds.clear();
        if (cache != m_caches.end()) {
            for (const Entry& e : cache->second) {
                g_ptr_array_add(gallery, g_object_ref(e.print));
                m_galleryIds.emplace(e.print, e.fpid);
            }
        }
        m_opGallery = m_galleryVersion;
        m_opGalleryHandle = m_galleryHandle;
        m_opGallerySize = int(gallery->len);
        beginOp(Op::Identify);
        m_report = {};
        fp_device_identify(m_slot->device, gallery, m_slot->opCancel, &LibfprintEngine::onMatch,
                           new CallbackData{m_slot, m_opSequence}, &LibfprintEngine::freeData,
                           &LibfprintEngine::onIdentified, new CallbackData{m_slot, m_opSequence});
        g_ptr_array_unref(gallery); // the operation holds its own reference
    }

    static void freeData(gpointer data) { delete static_cast<CallbackData*>(data); }

    // The control that started operation `sequence`, if it is still there.
    static LibfprintEngine* ownerOf(const CallbackData& cb)
    {
        LibfprintEngine* engine = cb.slot->owner;
        if (!engine || engine->m_opSequence != cb.sequence)
            return nullptr;
        return engine;
    }

    static void onEnrollProgress(FpDevice*, gint completed, FpPrint* print, gpointer data,
                                 GError* error)
    {
        auto* cb = static_cast<CallbackData*>(data);
        LibfprintEngine* self = ownerOf(*cb);
        if (!self || self->m_stopped || !self->m_isRegister || self->m_enrollFresh)
            return;
        self->enrollProgress(completed, print, error);
    }

    void enrollProgress(int completed, FpPrint* print, const GError* error)
    {
        const std::shared_ptr<DeviceSlot> slot = m_slot;
        const auto gone = [&slot, this] { return slot->owner != this; };
        const QByteArray image = printImage(print);
        if (!image.isEmpty()) {
            m_lastImage = image;
            if (OnImageReceived) {
                OnImageReceived(true);
                if (gone())
                    return;
            }
        }
        if (error) {
            // The press did not count (finger lifted too early, poor image): a poor press.
            m_lastQuality = kPoorQuality;
            m_enrollIndex = m_info.enrollStages - completed;
            if (OnFeatureInfo)
                OnFeatureInfo(1);
            return;
        }
        m_lastQuality = kGoodQuality;
        // While the event runs, the press counts among those still needed (as with the
        // control's three presses); afterwards it is done.
        m_enrollIndex = m_info.enrollStages - completed + 1;
        if (OnFeatureInfo) {
            OnFeatureInfo(0);
            if (gone())
                return;
        }
        m_enrollIndex = m_info.enrollStages - completed;
    }

    static void onEnrolled(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<CallbackData> cb(static_cast<CallbackData*>(data));
        GError* error = nullptr;
        FpPrint* print = fp_device_enroll_finish(FP_DEVICE(source), result, &error);
        const std::shared_ptr<DeviceSlot> slot = cb->slot;
        LibfprintEngine* self = ownerOf(*cb);
        g_clear_object(&slot->opCancel);
        if (!self) {
            if (print)
                g_object_unref(print);
            g_clear_error(&error);
            slot->closeWhenIdle();
            slot->notify();
            return;
        }
        self->m_op = Op::None;
        self->enrolled(print, error);
        if (print)
            g_object_unref(print);
        g_clear_error(&error);
    }

    void enrolled(FpPrint* print, GError* error)
    {
        if (m_stopped || m_enrollFresh || !m_isRegister) {
            schedulePump(0ms); // cancelled: a restart or an identification may follow
            return;
        }
        m_isRegister = false;
        m_enrollIndex = 0;
        m_enrolledTemplate.clear();
        if (print) {
            guchar* data = nullptr;
            gsize length = 0;
            GError* serror = nullptr;
            if (fp_print_serialize(print, &data, &length, &serror)) {
                m_enrolledTemplate = QString::fromLatin1(
                    QByteArray(reinterpret_cast<const char*>(data), qsizetype(length)).toBase64());
                g_free(data);
            } else {
                g_clear_error(&serror);
            }
        } else if (error && !isCancelled(error)) {
            qWarning().noquote() << QStringLiteral("Fingerprint enrollment failed: %1")
                                        .arg(QString::fromUtf8(error->message));
        }
        // The next enrollment waits until the reader has cooled.
        m_hotRefused = isTooHot(error);
        if (OnEnrollToFile)
            OnEnrollToFile(!m_enrolledTemplate.isEmpty());
        schedulePump(0ms);
    }

    // libfprint reports the decision as soon as it is made; the operation may end later
    // (after the finger is lifted), possibly with an error that does not undo the decision.
    static void onMatch(FpDevice*, FpPrint* match, FpPrint* scanned, gpointer data, GError* error)
    {
        auto* cb = static_cast<CallbackData*>(data);
        LibfprintEngine* self = ownerOf(*cb);
        if (!self)
            return;
        Report& r = self->m_report;
        r.seen = true;
        r.retry = error != nullptr;
        r.id = -1;
        if (match && !error) {
            const auto hit = self->m_galleryIds.find(match);
            if (hit != self->m_galleryIds.end())
                r.id = hit->second;
        }
        r.image = printImage(scanned);
    }

    static void onIdentified(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<CallbackData> cb(static_cast<CallbackData*>(data));
        GError* error = nullptr;
        FpPrint* match = nullptr;
        FpPrint* scanned = nullptr;
        fp_device_identify_finish(FP_DEVICE(source), result, &match, &scanned, &error);
        if (match)
            g_object_unref(match);
        if (scanned)
            g_object_unref(scanned);
        const std::shared_ptr<DeviceSlot> slot = cb->slot;
        LibfprintEngine* self = ownerOf(*cb);
        g_clear_object(&slot->opCancel);
        if (self) {
            self->m_op = Op::None;
            self->identified(error);
        } else {
            slot->closeWhenIdle();
            slot->notify();
        }
        g_clear_error(&error);
    }

    void identified(const GError* error)
    {
        if (isCancelled(error) || m_stopped || !m_capturing) {
            schedulePump(0ms); // a newer gallery, an enrollment, or the window closing
            return;
        }
        const Report report = std::exchange(m_report, {});
        const bool decided = report.seen && !report.retry;
        if (isTooHot(error)) {
            m_hotRefused = true; // the next scan waits until the reader has cooled
            if (!decided) {
                schedulePump(0ms); // no finger was read: nothing to tell the window
                return;
            }
        }
        const bool hardError = error && error->domain != FP_DEVICE_RETRY;
        if (hardError) {
            qWarning().noquote() << QStringLiteral("Fingerprint scan failed: %1")
                                        .arg(QString::fromUtf8(error->message));
        }
        const bool failed = !decided;
        m_lastScan = QStringLiteral("libfprint-scan:%1").arg(++m_scanNumber);
        m_lastMatch = decided ? report.id : -1;
        m_lastScanHandle = m_opGalleryHandle;
        m_lastGallerySize = m_opGallerySize;
        const std::shared_ptr<DeviceSlot> slot = m_slot;
        const auto gone = [&slot, this] { return slot->owner != this; };
        if (!report.image.isEmpty()) {
            m_lastImage = report.image;
            if (OnImageReceived) {
                OnImageReceived(true);
                if (gone())
                    return;
            }
        }
        m_lastQuality = failed ? kPoorQuality : kGoodQuality;
        // A scan that failed is handed on too: the window shows that it found no one.
        if (OnCapture) {
            OnCapture(!failed, m_lastScan);
            if (gone())
                return;
        }
        if (error && (g_error_matches(error, FP_DEVICE_ERROR, FP_DEVICE_ERROR_REMOVED) ||
                      g_error_matches(error, FP_DEVICE_ERROR, FP_DEVICE_ERROR_NOT_OPEN))) {
            m_capturing = false; // the reader is gone
            return;
        }
        schedulePump(hardError && !decided
                         ? std::chrono::duration_cast<std::chrono::milliseconds>(kErrorPause)
                         : 0ms);
    }

    struct Report
    {
        bool seen = false;
        bool retry = false;
        int id = -1;
        QByteArray image;
    };

    IClock& m_clock;
    std::shared_ptr<DeviceSlot> m_slot;
    std::unique_ptr<ITimer> m_pumpTimer;
    LibfprintReaderInfo m_info;
    GCancellable* m_openCancel = nullptr;

    bool m_started = false;
    bool m_stopped = false;
    bool m_capturing = false;
    bool m_hot = false;        // the window was told that the reader is too hot
    bool m_hotRefused = false; // the last operation ended because the reader was too hot
    Op m_op = Op::None;
    quint64 m_opSequence = 0;

    int m_fakeFunOn = 0;
    QString m_engineVersion;
    bool m_isRegister = false;
    bool m_enrollFresh = false;
    int m_enrollIndex = 0;
    QString m_enrolledTemplate;
    int m_lastQuality = 0;
    QByteArray m_lastImage;

    std::unordered_map<int, Cache> m_caches;
    int m_nextHandle = 1;
    int m_galleryHandle = 0;
    quint64 m_galleryVersion = 0;
    quint64 m_opGallery = 0;
    int m_opGalleryHandle = 0;
    int m_opGallerySize = 0;
    std::unordered_map<FpPrint*, int> m_galleryIds;

    Report m_report;
    quint64 m_scanNumber = 0;
    QString m_lastScan;
    int m_lastMatch = -1;
    int m_lastScanHandle = 0;
    int m_lastGallerySize = 0;
};

LibfprintReaders::LibfprintReaders() : d(std::make_shared<Private>()) {}

LibfprintReaders::~LibfprintReaders()
{
    d->slots.clear();
    if (d->context)
        g_object_unref(d->context);
}

namespace {
GPtrArray* devices(LibfprintReaders::Private& p)
{
    if (!p.context)
        p.context = fp_context_new(); // enumerates the readers at the first request
    return fp_context_get_devices(p.context);
}
} // namespace

QStringList LibfprintReaders::readerNames()
{
    QStringList names;
    GPtrArray* list = devices(*d);
    for (guint i = 0; list && i < list->len; ++i) {
        auto* dev = FP_DEVICE(g_ptr_array_index(list, i));
        names.append(QStringLiteral("%1 (%2)").arg(QString::fromUtf8(fp_device_get_name(dev)),
                                                   QString::fromUtf8(fp_device_get_driver(dev))));
    }
    return names;
}

std::unique_ptr<IFingerEngine> LibfprintReaders::createEngine(IClock& clock,
                                                              const QString& deviceFilter)
{
    GPtrArray* list = devices(*d);
    const QString filter = deviceFilter.trimmed();
    for (guint i = 0; list && i < list->len; ++i) {
        auto* dev = FP_DEVICE(g_ptr_array_index(list, i));
        const QString name = QString::fromUtf8(fp_device_get_name(dev));
        const QString driver = QString::fromUtf8(fp_device_get_driver(dev));
        if (!filter.isEmpty() && !name.contains(filter, Qt::CaseInsensitive) &&
            !driver.contains(filter, Qt::CaseInsensitive))
            continue;
        return std::make_unique<LibfprintEngine>(clock, d->slotFor(dev));
    }
    return nullptr;
}

LibfprintReaders& systemLibfprintReaders()
{
    static LibfprintReaders readers;
    return readers;
}

LibfprintReaderInfo libfprintReaderInfo(const IFingerEngine& engine)
{
    if (const auto* e = dynamic_cast<const LibfprintEngine*>(&engine))
        return e->info();
    return {};
}

} // namespace shopshell
