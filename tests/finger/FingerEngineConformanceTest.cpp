// What every fingerprint reader control must do alike, run against each implementation:
// the simulated reader, and libfprint's own virtual reader with storage (which libfprint
// switches on through FP_VIRTUAL_DEVICE_STORAGE, set here before the program's libfprint
// context first looks for readers). The controls run on the test's clock; a rig per reader
// presses fingers, makes the reader fail or get too hot, and lets it work.

#include "FakeClock.h"

#include "finger/FingerEngine.h"
#include "finger/SimFingerEngine.h"
#ifdef SHOPSHELL_HAVE_LIBFPRINT
#include "VirtualReader.h"
#include "finger/LibfprintEngine.h"

#include <fprint.h>
#endif

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using namespace Qt::StringLiterals;
using namespace shopshell;
using shopshell::test::FakeClock;

namespace {

constexpr int kWait = 30000; // a loaded machine; every wait ends on its cause
// How long a reader that said it is too hot takes no finger, on the control's clock.
constexpr qint64 kHotRestMs = 10000;
// A reader may pause before the next scan after a failed one.
constexpr qint64 kAfterFailureMs = 1000;

// One reader implementation and the person at it.
class ReaderRig
{
public:
    explicit ReaderRig(FakeClock& clock) : m_clock(clock) {}
    virtual ~ReaderRig() = default;
    ReaderRig(const ReaderRig&) = delete;
    ReaderRig& operator=(const ReaderRig&) = delete;

    virtual FingerEngineFactory factory() = 0;
    // A template of `finger` that this reader's identification finds; made before any
    // control of the test runs.
    virtual QString enrolledTemplate(const QString& finger) = 0;
    // The finger is laid on the reader once.
    virtual void press(const QString& finger) = 0;
    // The reader cannot read the finger laid now.
    virtual void failedPress() = 0;
    // The reader gets too hot to scan.
    virtual void heat() = 0;
    // Lets the reader work (what falls due on its clock, and the events it sends) until
    // `done` holds; false when it does not within the wait.
    virtual bool until(const std::function<bool()>& done) = 0;

protected:
    FakeClock& m_clock;
};

class SimRig final : public ReaderRig
{
public:
    using ReaderRig::ReaderRig;

    FingerEngineFactory factory() override
    {
        return [this] { return std::make_unique<SimFingerEngine>(m_clock, m_dir.path()); };
    }
    QString enrolledTemplate(const QString& finger) override
    {
        return SimFingerEngine::enrollTemplate(finger);
    }
    void press(const QString& finger) override { write(finger); }
    void failedPress() override { write(u"nobody poor"_s); }
    void heat() override { write(u"!hot"_s); }
    // The simulator looks for presses every 100 ms of its clock.
    bool until(const std::function<bool()>& done) override
    {
        return QTest::qWaitFor(
            [&] {
                m_clock.advance(100);
                return done();
            },
            kWait);
    }

private:
    void write(const QString& line)
    {
        const QString name = m_dir.filePath(u"%1.press"_s.arg(++m_count, 4, 10, QChar(u'0')));
        QFile f(name + u".tmp"_s);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(line.toUtf8());
        f.close();
        QVERIFY(QFile::rename(name + u".tmp"_s, name));
    }

    QTemporaryDir m_dir;
    int m_count = 0;
};

#ifdef SHOPSHELL_HAVE_LIBFPRINT
class LibfprintRig final : public ReaderRig
{
public:
    LibfprintRig(FakeClock& clock, const test::VirtualReader& reader)
        : ReaderRig(clock), m_reader(reader)
    {
    }

    FingerEngineFactory factory() override
    {
        return [this] {
            return systemLibfprintReaders().createEngine(m_clock, u"virtual_device_storage"_s);
        };
    }
    QString enrolledTemplate(const QString& finger) override
    {
        return test::enrollDirectly(m_reader, finger, kWait);
    }
    void press(const QString& finger) override { send(u"SCAN "_s + finger); }
    void failedPress() override { send(u"ERROR %1"_s.arg(int(FP_DEVICE_ERROR_GENERAL))); }
    void heat() override { send(u"ERROR %1"_s.arg(int(FP_DEVICE_ERROR_TOO_HOT))); }
    // The control's next steps fall due at once; its clock stands still meanwhile.
    bool until(const std::function<bool()>& done) override
    {
        return QTest::qWaitFor(
            [&] {
                m_clock.advance(0);
                return done();
            },
            kWait);
    }

private:
    void send(const QString& command)
    {
        QVERIFY2(m_reader.send(command, kWait), qPrintable(command));
    }

    const test::VirtualReader& m_reader;
};
#endif

// What a control told, in order.
struct Events
{
    QStringList log;
    QList<int> identified; // the FPID each capture was identified as
    QList<bool> captured;  // each capture's result
    QList<bool> hot;
    QList<bool> enrolled;
    QList<int> quality;

    // Attaches recorders for every event; a capture is identified in cache `handle`.
    void attach(IFingerEngine& engine, const int& handle)
    {
        attachCapture(engine, handle);
        engine.OnImageReceived = [this, &engine](bool valid) {
            QByteArray image;
            log << u"image %1 %2"_s.arg(valid).arg(engine.GetFingerImage(image) &&
                                                   image.startsWith("BM"));
        };
        engine.OnFeatureInfo = [this](int q) {
            quality << q;
            log << u"feature %1"_s.arg(q);
        };
        engine.OnEnrollToFile = [this](bool ok) {
            enrolled << ok;
            log << u"enroll %1"_s.arg(ok);
        };
        engine.OnTooHot = [this](bool h) {
            hot << h;
            log << u"hot %1"_s.arg(h);
        };
    }

    // Captures outside an enrollment: what a window that identifies handles.
    void attachCapture(IFingerEngine& engine, const int& handle)
    {
        engine.OnCapture = [this, &engine, &handle](bool ok, const QString& t) {
            int score = 8;
            int processed = 0;
            const int id = engine.IdentificationInFPCacheDB(handle, t, score, processed);
            captured << ok;
            identified << id;
            log << u"capture %1 %2 of %3"_s.arg(ok).arg(id).arg(processed);
        };
    }
};

} // namespace

class FingerEngineConformanceTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_socketDir;
#ifdef SHOPSHELL_HAVE_LIBFPRINT
    std::unique_ptr<test::VirtualReader> m_virtualReader;
#endif
    std::unique_ptr<FakeClock> m_clock;
    std::unique_ptr<ReaderRig> m_rig;
    int m_fingers = 0;

    ReaderRig& rig()
    {
        return *m_rig;
    }
    // A finger name no case of this process used before (the virtual reader keeps the
    // prints it stored for the process's life).
    QString finger(const QString& name)
    {
        return u"%1-%2"_s.arg(name).arg(++m_fingers);
    }

    // A started control through the sequence every window runs, with recorders attached;
    // without `identifies` it takes no captures (as the enrollment window).
    std::unique_ptr<FingerReaderSession> startSession(Events& events, int& handle,
                                                      bool identifies = true)
    {
        auto session = std::make_unique<FingerReaderSession>();
        if (!session->create(rig().factory()))
            return nullptr;
        const bool started = session->start([&](IFingerEngine& e) {
            events.attach(e, handle);
            if (!identifies)
                e.OnCapture = nullptr;
        });
        if (!started)
            return nullptr;
        handle = session->handle();
        return session;
    }

private Q_SLOTS:
    void initTestCase_data()
    {
        QTest::addColumn<QString>("reader");
        QTest::newRow("simulated") << u"sim"_s;
#ifdef SHOPSHELL_HAVE_LIBFPRINT
        QTest::newRow("libfprint") << u"libfprint"_s;
#endif
    }

    void initTestCase()
    {
        QVERIFY(m_socketDir.isValid());
#ifdef SHOPSHELL_HAVE_LIBFPRINT
        m_virtualReader = std::make_unique<test::VirtualReader>(m_socketDir.filePath(u"reader"_s));
        // libfprint's own switch for its virtual reader, read when it first looks for readers.
        qputenv("FP_VIRTUAL_DEVICE_STORAGE", m_virtualReader->path().toLocal8Bit());
#endif
    }

    void init()
    {
        QFETCH_GLOBAL(QString, reader);
        m_clock = std::make_unique<FakeClock>();
        if (reader == u"sim")
            m_rig = std::make_unique<SimRig>(*m_clock);
#ifdef SHOPSHELL_HAVE_LIBFPRINT
        if (reader == u"libfprint")
            m_rig = std::make_unique<LibfprintRig>(*m_clock, *m_virtualReader);
#endif
        QVERIFY(m_rig);
    }

    void cleanup()
    {
        m_rig.reset();
        m_clock.reset();
    }

    // Every window's start and stop: the control starts, the properties the windows set
    // hold, and after a close the next control starts on the same reader at once.
    void startsAndStopsAsEveryWindowDoes()
    {
        for (int round = 0; round < 2; ++round) {
            Events events;
            int handle = 0;
            auto session = startSession(events, handle);
            QVERIFY2(session, "the reader did not start");
            QVERIFY(handle > 0);
            QCOMPARE(session->engine()->FakeFunOn(), 1);
            QCOMPARE(session->engine()->FPEngineVersion(), u"9"_s);
            QVERIFY(!session->engine()->IsRegister());
            session->closing();
            session.reset();
            QVERIFY(events.log.isEmpty());
        }
    }

    // Enrollment takes every press the reader asks for, counting down, and gives a template
    // that identification in the same control then finds.
    void enrollmentGivesATemplateThatIsFoundAgain()
    {
        const QString anna = finger(u"anna"_s);
        Events events;
        int handle = 0;
        auto session = startSession(events, handle, false);
        QVERIFY(session);
        IFingerEngine& reader = *session->engine();
        reader.BeginEnroll();
        QVERIFY(reader.IsRegister());
        const int presses = reader.EnrollCount();
        QVERIFY(presses >= 3);
        QCOMPARE(reader.EnrollIndex(), presses);
        for (int i = 1; i <= presses; ++i) {
            rig().press(anna);
            QVERIFY(rig().until([&] { return events.quality.size() == i; }));
            QCOMPARE(events.quality.last(), 0);
            if (i < presses)
                QCOMPARE(reader.EnrollIndex(), presses - i);
        }
        QVERIFY(rig().until([&] { return !events.enrolled.isEmpty(); }));
        QCOMPARE(events.enrolled, QList<bool>{true});
        QVERIFY(!reader.IsRegister());
        QCOMPARE(reader.EnrollIndex(), 0);
        QVERIFY(events.captured.isEmpty());
        const QString tpl = reader.GetTemplateAsStringEx(u"9"_s);
        QVERIFY(!tpl.isEmpty());
        QCOMPARE(reader.GetTemplateAsStringEx(u"10"_s), QString());
        // Every picture the reader announced is there.
        QVERIFY(events.log.filter(u"image"_s).filter(u"image 1 0"_s).isEmpty());

        // Now as a window that identifies.
        events.attachCapture(reader, handle);
        QCOMPARE(reader.AddRegTemplateStrToFPCacheDB(handle, 77, tpl), 1);
        rig().press(anna);
        QVERIFY(rig().until([&] { return !events.captured.isEmpty(); }));
        QCOMPARE(events.captured, QList<bool>{true});
        QCOMPARE(events.identified, QList<int>{77});
    }

    // The cache takes only templates of this reader; a finger is identified as the FPID it
    // was added under, a finger not in the cache as -1, and a press the reader could not
    // read as -1 too, after which the next finger is taken.
    void identificationFindsTheFingerInTheCache()
    {
        const QString bert = finger(u"bert"_s);
        const QString cora = finger(u"cora"_s);
        const QString bertTpl = rig().enrolledTemplate(bert);
        const QString coraTpl = rig().enrolledTemplate(cora);
        QVERIFY(!bertTpl.isEmpty() && !coraTpl.isEmpty() && bertTpl != coraTpl);
        Events events;
        int handle = 0;
        auto session = startSession(events, handle);
        QVERIFY(session);
        IFingerEngine& reader = *session->engine();
        QCOMPARE(reader.AddRegTemplateStrToFPCacheDB(handle, 1001, bertTpl), 1);
        QCOMPARE(reader.AddRegTemplateStrToFPCacheDB(handle, 1002, coraTpl), 1);
        QCOMPARE(reader.AddRegTemplateStrToFPCacheDB(handle, 1003, u"garbage"_s), 0);
        QCOMPARE(reader.AddRegTemplateStrToFPCacheDB(handle + 100, 1004, bertTpl), 0);

        rig().press(cora);
        QVERIFY(rig().until([&] { return events.captured.size() == 1; }));
        rig().press(finger(u"nobody"_s));
        QVERIFY(rig().until([&] { return events.captured.size() == 2; }));
        rig().failedPress();
        QVERIFY(rig().until([&] { return events.captured.size() == 3; }));
        m_clock->advance(kAfterFailureMs);
        rig().press(bert);
        QVERIFY(rig().until([&] { return events.captured.size() == 4; }));
        QCOMPARE(events.captured, (QList<bool>{true, true, false, true}));
        QCOMPARE(events.identified, (QList<int>{1002, -1, -1, 1001}));
        QCOMPARE(events.log.filter(u"capture 1 1002"_s), QStringList{u"capture 1 1002 of 2"_s});
        QVERIFY(events.hot.isEmpty());
    }

    // A control whose identification is cancelled (its window closing) delivers nothing
    // more, and the next control has the reader at once and identifies.
    void cancelledIdentificationEndsAtOnce()
    {
        const QString dora = finger(u"dora"_s);
        const QString doraTpl = rig().enrolledTemplate(dora);
        QVERIFY(!doraTpl.isEmpty());
        Events first;
        int firstHandle = 0;
        auto closing = startSession(first, firstHandle);
        QVERIFY(closing);
        QCOMPARE(closing->engine()->AddRegTemplateStrToFPCacheDB(firstHandle, 1, doraTpl), 1);
        QVERIFY(rig().until([] { return true; })); // the identification waits for a finger
        closing->closing();
        rig().press(dora); // laid after the close request: not this control's
        QVERIFY(rig().until([] { return true; }));
        QVERIFY(first.captured.isEmpty());
        closing.reset();

        Events next;
        int nextHandle = 0;
        auto session = startSession(next, nextHandle);
        QVERIFY2(session, "the reader was not free for the next control");
        QCOMPARE(session->engine()->AddRegTemplateStrToFPCacheDB(nextHandle, 2, doraTpl), 1);
        rig().press(dora);
        QVERIFY(rig().until([&] { return !next.captured.isEmpty(); }));
        QCOMPARE(next.identified.first(), 2);
        QVERIFY(first.captured.isEmpty());
    }

    // A reader too hot to scan says so, takes no finger while it rests, then says it has
    // cooled and takes the finger laid meanwhile.
    void tooHotReaderRestsAndTakesTheFingerThatWaited()
    {
        const QString emil = finger(u"emil"_s);
        const QString emilTpl = rig().enrolledTemplate(emil);
        QVERIFY(!emilTpl.isEmpty());
        Events events;
        int handle = 0;
        auto session = startSession(events, handle);
        QVERIFY(session);
        QCOMPARE(session->engine()->AddRegTemplateStrToFPCacheDB(handle, 5, emilTpl), 1);

        rig().heat();
        QVERIFY(rig().until([&] { return !events.hot.isEmpty(); }));
        QCOMPARE(events.hot, QList<bool>{true});
        rig().press(emil);
        m_clock->advance(kHotRestMs - 100);
        QCOMPARE(events.log, QStringList{u"hot 1"_s});

        m_clock->advance(100);
        QVERIFY(rig().until([&] { return !events.captured.isEmpty(); }));
        // Cooled before the finger is taken.
        QCOMPARE(events.log.filter(QRegularExpression(u"^(hot|capture) "_s)),
                 (QStringList{u"hot 1"_s, u"hot 0"_s, u"capture 1 5 of 1"_s}));
        QCOMPARE(events.identified, QList<int>{5});
    }
};

QTEST_GUILESS_MAIN(FingerEngineConformanceTest)
#include "FingerEngineConformanceTest.moc"
