/*
 * Builds the pieces both fingerprint windows share: pictures, a status bar with fixed-width panes,
 * a hidden wait panel, and helpers that show the reader's last image or its overheating state.
 * TemplateCache loads stored templates into the reader's cache through the session's engine and
 * handle, counts accepted and refused ones, and paints the time since startTiming() in the wait
 * panel. add() writes to that panel, so setWaitPanel() and startTiming() must come first.
 * postLibrarySync runs a FingerLibrary change sync on a BackgroundWork thread and hands `done` the
 * outcome or an error text on the window's thread.
 */
#include "finger/FingerWindowParts.h"

#include "common/Clock.h"
#include "common/Http.h"
#include "common/NetworkFailure.h"
#include "common/TextHelpers.h"
#include "finger/FingerEngine.h"

#include <QBuffer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPixmap>

#include <algorithm>

// Q_INIT_RESOURCE must be called outside any namespace, which is why this helper sits at file
// scope.
static void initFingerResourcesOnce()
{
    Q_INIT_RESOURCE(finger);
}

namespace shopshell::fingerui {

void initResources()
{
    // A function-local static is initialised once, even across threads, so the resources are
    // registered once however many windows call this.
    static const bool done = (initFingerResourcesOnce(), true);
    (void)done;
}

QLabel* picture(QWidget* parent, const QRect& place, const QString& resource, bool stretched)
{
    auto* label = new QLabel(parent);
    label->setGeometry(place);
    label->setScaledContents(stretched);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (!resource.isEmpty())
        label->setPixmap(QPixmap(resource));
    return label;
}

QFrame* statusBar(QWidget* parent, int clientWidth, int clientHeight)
{
    auto* bar = new QFrame(parent);
    bar->setObjectName(QStringLiteral("RzStatusBar1"));
    // The bar hugs the bottom edge: a client height of 400 puts its top at 381.
    bar->setGeometry(0, clientHeight - 19, clientWidth, 19);
    bar->setAutoFillBackground(true);
    bar->setStyleSheet(QStringLiteral("QFrame#RzStatusBar1 { background: #f0f0f0; border-top: "
                                      "1px solid #b8b8b8; } QLabel { font-size: 12px; }"));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setSpacing(2);
    return bar;
}

QLabel* pane(QFrame* bar, const QString& text, int width)
{
    auto* label = new QLabel(text, bar);
    label->setTextFormat(Qt::PlainText);
    label->setFixedWidth(width);
    label->setFixedHeight(17);
    // This cast relies on `bar` coming from statusBar(), whose layout is a QHBoxLayout.
    auto* layout = static_cast<QHBoxLayout*>(bar->layout());
    layout->addWidget(label);
    return label;
}

QLabel* waitPanel(QWidget* parent, const QRect& place)
{
    auto* panel = new QLabel(QStringLiteral("初始化中..."), parent);
    // It also shows error texts that may come from the backend: plain text only.
    panel->setTextFormat(Qt::PlainText);
    panel->setGeometry(place);
    panel->setAlignment(Qt::AlignCenter);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(2);
    panel->setAutoFillBackground(true);
    panel->setStyleSheet(QStringLiteral("background: #f4f4f4; color: #20426b;"));
    panel->hide();
    return panel;
}

void showWait(QLabel* panel, const QString& text)
{
    panel->setText(text);
    panel->show();
    panel->raise();
    // repaint() paints at once, because the caller keeps the thread busy and no event-loop pass
    // would show the text.
    panel->repaint();
}

void clearFingerImage(QLabel* view)
{
    // Before layout the label's size may be empty; 186×228 is used then, so the pixmap is never
    // null.
    QPixmap idle(view->size().isEmpty() ? QSize(186, 228) : view->size());
    idle.fill(QColor(0xF7, 0xF6, 0xF4));
    view->setPixmap(idle);
}

void showFingerImage(IFingerEngine& reader, bool imageValid, QLabel* view)
{
    if (!imageValid)
        return;
    QByteArray bytes;
    if (!reader.GetFingerImage(bytes))
        return;
    QBuffer stream;
    stream.open(QIODevice::ReadWrite);
    VariantToStream(bytes, stream);
    QPixmap image;
    // If decoding fails, the previous picture stays.
    if (image.loadFromData(stream.data()))
        view->setPixmap(image);
}

void showTooHot(QLabel* devicePane, bool hot)
{
    devicePane->setText(hot ? QStringLiteral("过热，请稍候") : QStringLiteral("连接成功"));
    devicePane->setToolTip(hot ? QStringLiteral("指纹仪过热，冷却后自动恢复") : QString());
}

void disconnectReader(FingerReaderSession& reader, QLabel* waitPanel)
{
    if (!reader.exists())
        return;
    showWait(waitPanel, QStringLiteral("设备断开中..."));
    reader.closing();
    waitPanel->hide();
}

TemplateCache::TemplateCache(const FingerReaderSession& reader, IClock& clock)
    : m_reader(reader), m_clock(clock)
{
}

void TemplateCache::startTiming()
{
    m_startTick = m_clock.tickMs();
    m_sinceRepaint.start();
}

void TemplateCache::showElapsed() const
{
    // For example, a 1250 ms difference shows as "1.25" in the current locale's format.
    const double seconds = double(m_clock.tickMs() - m_startTick) / 1000.0;
    m_waitPanel->setText(QStringLiteral("初始化中...耗时：") +
                         QLocale().toString(seconds, 'g', QLocale::FloatingPointShortest));
}

void TemplateCache::add(int FPID, const QString& ATemplate)
{
    if (ATemplate.isEmpty() || !m_reader.exists())
        return;
    // Only a return of 1 counts as accepted; any other value is counted as skipped, with no paint.
    if (m_reader.engine()->AddRegTemplateStrToFPCacheDB(m_reader.handle(), FPID, ATemplate) != 1) {
        ++m_skipped;
        return;
    }
    showElapsed();
    // Painting after every one of thousands of templates would cost more than the loading;
    // the elapsed time is painted as it grows, a few dozen times a second.
    if (m_sinceRepaint.elapsed() >= 40) {
        m_waitPanel->repaint();
        m_sinceRepaint.restart();
    }
    ++m_loaded;
}

void TemplateCache::restartCount()
{
    m_loaded = 0;
    m_skipped = 0;
}

int TemplateCache::identify(const QString& ATemplate) const
{
    if (!m_reader.exists())
        return -1;
    // `score` and `processed` are passed by reference; only the returned id is used.
    int score = 8;
    int processed = 0;
    return m_reader.engine()->IdentificationInFPCacheDB(m_reader.handle(), ATemplate, score,
                                                        processed);
}

std::chrono::milliseconds nextSyncPause(std::chrono::milliseconds last,
                                        std::chrono::milliseconds first)
{
    constexpr std::chrono::milliseconds longest{300000};
    // With first = 5 s the pauses run 5, 10, 20, 40, 80, 160 s, then 300 s from then on.
    return last.count() == 0 ? first : std::min(last * 2, longest);
}

void postLibrarySync(BackgroundWork& work, LibrarySyncSource source, const QString& token,
                     LibrarySyncDone done)
{
    auto messages = std::make_shared<DeferredDialogs>();
    // The same flag goes into the sync options and into every HTTP client the factory makes, so
    // cancelling `work` also ends a request in flight.
    const CancelFlag cancel = work.cancelFlag();
    work.post(
        [messages, cancel, source = std::move(source), token, done]() -> BackgroundWork::Then {
            const HttpClientFactory& factory = source.httpFactory;
            // The library is built inside the task so its file and network work runs on the worker
            // thread; its messages are held in `messages` until `done` shows them.
            const FingerLibrary library(
                source.libraryFile, source.apiBase, source.imgBase, *messages,
                [factory, cancel] { return factory(cancel); },
                FingerSyncOptions{.maxInFlight = source.inFlight, .cancel = cancel, .now = {}});
            FingerLibrary::SyncOutcome outcome;
            try {
                outcome = library.SyncFingerChanges(token);
            } catch (...) {
                // The window is told in words staff can act on; the transport's English
                // stays here.
                const QString text = describeCurrentFailure(ServerRole::FingerLibrary).text;
                return [messages, text, done] { done(*messages, std::nullopt, text); };
            }
            return [messages, outcome, done] { done(*messages, outcome, {}); };
        },
        [messages, done](const QString& error) { done(*messages, std::nullopt, error); });
}

} // namespace shopshell::fingerui
