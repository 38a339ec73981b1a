/*
 * Tests the simulated fingerprint reader, which takes each press as a small text file dropped into
 * a folder and is driven by a fake clock. The fixture shares one temporary folder, one clock and
 * one press counter across each test, and press() writes the next file and moves the clock on. The
 * tests cover the simulator's templates and images, enrollment and identification through the
 * engine's callbacks, a start that fails inside a reader session, choosing the reader from a
 * settings file, and agreement with the demo backend's Python template code.
 */
#include "FakeClock.h"
#include "TestPaths.h"

#include "finger/FingerEngine.h"
#include "finger/SimFingerEngine.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;
using namespace shopshell;
using shopshell::test::FakeClock;

namespace {

class SimFingerEngineTest : public ::testing::Test
{
protected:
    // Writes one press, for example "alice poor", under the next zero-padded name ("0001.press",
    // "0002.press", ...), so name order is press order up to 9999 presses.
    void press(const QString& line)
    {
        const QString name = m_dir.filePath(u"%1.press"_s.arg(++m_n, 4, 10, QChar(u'0')));
        QFile f(name + u".tmp"_s);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(line.toUtf8());
        f.close();
        // The text goes into a ".tmp" name first and is renamed afterwards, so a file ending in
        // ".press" only appears once its text is complete.
        ASSERT_TRUE(QFile::rename(name + u".tmp"_s, name));
        // The expectations checked right after each press rely on this 100 ms step of the fake
        // clock to see that press's events.
        m_clock.advance(100);
    }

    QTemporaryDir m_dir;
    FakeClock m_clock;
    int m_n = 0;
};

TEST_F(SimFingerEngineTest, TemplatesAreRealisticAndDependOnlyOnTheFinger)
{
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString finger = u"member-%1-right-index"_s.arg(i);
        const QString t = SimFingerEngine::enrollTemplate(finger);
        // Each template must be between 1000 and 1999 characters long, and the same finger must
        // always give the same text.
        ASSERT_GE(t.size(), 1000);
        ASSERT_LT(t.size(), 2000);
        ASSERT_EQ(t, SimFingerEngine::enrollTemplate(finger));
        // A capture template must differ from the enrollment template of the same finger.
        ASSERT_NE(t, SimFingerEngine::captureTemplate(finger));
        seen.insert(t);
    }
    // All 200 fingers must give distinct templates.
    EXPECT_EQ(seen.size(), 200);
    const QByteArray bmp = SimFingerEngine::fingerImage(u"alice"_s, 1, false);
    EXPECT_TRUE(bmp.startsWith("BM"));
    // A BMP with a 14-byte file header, a 40-byte info header and a 1024-byte palette (256 entries
    // of 4 bytes), then 256 * 288 bytes of pixel data, one byte per pixel.
    EXPECT_EQ(bmp.size(), 14 + 40 + 1024 + 256 * 288);
    EXPECT_NE(bmp, SimFingerEngine::fingerImage(u"bob"_s, 1, false));
}

TEST_F(SimFingerEngineTest, EnrollsOverThreePressesAndIdentifiesByFinger)
{
    SimFingerEngine reader(m_clock, m_dir.path());
    QStringList events;
    reader.OnImageReceived = [&](bool valid) { events << u"image %1"_s.arg(valid); };
    reader.OnFeatureInfo = [&](int q) {
        events << u"feature %1 index %2"_s.arg(q).arg(reader.EnrollIndex());
    };
    reader.OnEnrollToFile = [&](bool ok) { events << u"enroll %1"_s.arg(ok); };
    // Each capture is identified against cache 2, the handle returned by CreateFPCacheDBEx; score
    // and processed are passed as in-out variables.
    reader.OnCapture = [&](bool ok, const QString& t) {
        int score = 8, processed = 0;
        events << u"capture %1 id %2"_s.arg(ok).arg(
            reader.IdentificationInFPCacheDB(2, t, score, processed));
    };
    // This press is made before the engine starts and is handled only once InitEngine runs.
    press(u"alice"_s); // waits in the folder until the engine runs
    EXPECT_TRUE(events.isEmpty());
    ASSERT_EQ(reader.InitEngine(), 0);
    EXPECT_EQ(reader.CreateFPCacheDB(), 1);
    EXPECT_EQ(reader.CreateFPCacheDBEx(), 2);
    reader.BeginEnroll();
    m_clock.advance(100);
    press(u"alice poor"_s);
    press(u"alice"_s);
    press(u"alice"_s);
    // Four presses are handled in the order they were made: the one that waited, then the three
    // made here. The poor press reports feature 1, and the enrollment ends only after the last
    // press.
    EXPECT_EQ(events, (QStringList{u"image 1"_s, u"feature 0 index 3"_s, u"image 1"_s,
                                   u"feature 1 index 2"_s, u"image 1"_s, u"feature 0 index 2"_s,
                                   u"image 1"_s, u"feature 0 index 1"_s, u"enroll 1"_s}));
    EXPECT_EQ(reader.GetTemplateAsStringEx(u"9"_s), SimFingerEngine::enrollTemplate(u"alice"_s));
    QByteArray image;
    EXPECT_TRUE(reader.GetFingerImage(image));
    EXPECT_TRUE(image.startsWith("BM"));

    // An enrollment whose presses come from two different fingers fails, leaves no template and
    // does not register.
    reader.BeginEnroll();
    events.clear();
    press(u"alice"_s);
    press(u"bob"_s);
    EXPECT_EQ(events.last(), u"enroll 0"_s);
    EXPECT_EQ(reader.GetTemplateAsStringEx(u"9"_s), QString());
    EXPECT_FALSE(reader.IsRegister());

    // Only enrollment templates are accepted into the cache; arbitrary text and capture templates
    // are rejected with 0.
    EXPECT_EQ(
        reader.AddRegTemplateStrToFPCacheDB(2, 1001, SimFingerEngine::enrollTemplate(u"alice"_s)),
        1);
    EXPECT_EQ(
        reader.AddRegTemplateStrToFPCacheDB(2, 1002, SimFingerEngine::enrollTemplate(u"bob"_s)), 1);
    EXPECT_EQ(reader.AddRegTemplateStrToFPCacheDB(2, 1003, u"garbage"_s), 0);
    EXPECT_EQ(
        reader.AddRegTemplateStrToFPCacheDB(2, 1004, SimFingerEngine::captureTemplate(u"eve"_s)),
        0);
    events.clear();
    press(u"bob"_s);
    press(u"eve"_s);
    // Bob's press is found under 1002. Eve's press finds no one (-1), because her capture template
    // was refused.
    EXPECT_EQ(events, (QStringList{u"image 1"_s, u"feature 0 index 0"_s, u"capture 1 id 1002"_s,
                                   u"image 1"_s, u"feature 0 index 0"_s, u"capture 1 id -1"_s}));

    reader.CancelCapture();
    press(u"alice"_s);
    EXPECT_EQ(events.size(), 6); // no capture after cancelling
    // The press made after cancelling stays in the folder, while every press that was handled has
    // been removed.
    EXPECT_EQ(QDir(m_dir.path()).entryList({u"*.press"_s}).size(), 1);
}

TEST_F(SimFingerEngineTest, StartSequenceReportsAFailedStart)
{
    // The probe is shared with the engine, so it can still be read after the session and its
    // engine are gone.
    auto probe = std::make_shared<SimFingerProbe>();
    {
        FingerReaderSession session;
        ASSERT_TRUE(session.create(
            [&] { return std::make_unique<SimFingerEngine>(m_clock, m_dir.path(), true, probe); }));
        bool attached = false;
        EXPECT_FALSE(session.start([&](IFingerEngine&) { attached = true; }));
        EXPECT_TRUE(attached);
        EXPECT_EQ(session.engine()->FakeFunOn(), 1);
    }
    // Leaving the session's scope freed the engine once after its single init, even though the
    // start failed.
    EXPECT_EQ(probe->initCalls, 1);
    EXPECT_EQ(probe->freeCalls, 1);
    EXPECT_TRUE(probe->released);
}

TEST_F(SimFingerEngineTest, ReaderIsChosenInTheSettingsFile)
{
    struct Case
    {
        const char* what;
        QByteArray ini;
        bool created;
        int init;
    };
    const QString folder = m_dir.filePath(u"presses"_s);
    const QByteArray dir = "DIR=" + folder.toUtf8() + "\n";
    // Section and key names are matched without regard to case ([devices], finger=), and so is the
    // value ("Sim"). With MODE=absent no reader is made, and with MODE=failstart InitEngine
    // returns 2.
    const std::vector<Case> cases = {
        {"no setting: no reader", "", false, 0},
        {"another reader: none here", "[DEVICES]\nFINGER=zk\n", false, 0},
        {"simulated", "[DEVICES]\nFINGER=sim\n[FINGERSIM]\n" + dir, true, 0},
        {"simulated, absent", "[DEVICES]\nFINGER=Sim\n[FINGERSIM]\nMODE=absent\n" + dir, false, 0},
        {"simulated, start fails", "[devices]\nfinger=sim\n[FINGERSIM]\nMODE=failstart\n" + dir,
         true, 2},
    };
    const QString ini = m_dir.filePath(u"set.ini"_s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile f(ini);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.ini);
        f.close();
        // The factory reads the settings file, and calling it yields either a reader or null.
        const auto reader = configuredFingerEngineFactory(m_clock, ini)();
        ASSERT_EQ(reader != nullptr, c.created);
        if (reader) {
            EXPECT_EQ(reader->InitEngine(), c.init);
        }
    }
    EXPECT_TRUE(QFileInfo(folder).isDir()); // the press folder is made for the person
}

// The demo backend seeds members with the simulator's templates: both sides must agree.
TEST_F(SimFingerEngineTest, DemoBackendComputesTheSameTemplates)
{
    // QProcess needs a QCoreApplication. Its argc and argv are static because the application
    // keeps referring to them while it exists.
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "test_finger_sim";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
    QProcess python;
    python.setWorkingDirectory(test::sourceDir() + u"/demo"_s);
    python.start(u"python3"_s,
                 {u"-c"_s, u"import finger_api; print(finger_api.sim_template('alice'))"_s});
    // Allows up to 20 seconds for Python to start and print. The output is trimmed of its newline
    // before it is compared.
    ASSERT_TRUE(python.waitForFinished(20000));
    EXPECT_EQ(QString::fromLatin1(python.readAllStandardOutput().trimmed()),
              SimFingerEngine::enrollTemplate(u"alice"_s));
}

} // namespace
