/*
 * Tests that FingerLibrary keeps a local library file of finger templates in step with a Python
 * test server started once for the whole suite. Each test seeds the file, tells the server which
 * change list, templates, delays or broken answers to give, runs a sync or enumeration, and then
 * checks the file byte for byte, the requests the server recorded, the (id, text) pairs the
 * callback received in g_seen and the messages left in FakeDialogs. Several tests first build a
 * reference file by applying each change alone through Write/DeleteFingerTemplate and
 * RaiseFingerVersion, then require the batched, parallel sync to leave exactly the same bytes.
 * SetUp clears g_seen and the server's settings and recorded requests, so tests do not depend on
 * each other's order.
 */
#include "FakeDialogs.h"
#include "FingerServer.h"
#include "NginxServer.h"
#include "TestPaths.h"

#include "common/BackgroundWork.h"
#include "common/Http.h"
#include "common/Profile.h"
#include "finger/FingerLibrary.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;
using namespace shopshell;
using shopshell::test::FakeDialogs;
using shopshell::test::FingerServer;

namespace {

// collect and throwOnTwelve are plain functions with no captured state, so they record what they
// receive into this global; it is in callback order and is cleared before each test.
std::vector<std::pair<int, QString>> g_seen;

void collect(int fpid, const QString& text)
{
    g_seen.emplace_back(fpid, text);
}

// Throws for id 12 so the enumeration test can show that a failing callback loses only that entry:
// later entries in the section are still delivered.
void throwOnTwelve(int fpid, const QString& text)
{
    if (fpid == 12)
        throw std::runtime_error("refused");
    g_seen.emplace_back(fpid, text);
}

// Builds one change-list element; an empty fingername marks a withdrawal. user and version are
// JSON values so a test can send them as strings or as numbers, e.g. 102 versus "101".
QJsonObject change(const QJsonValue& user, const QString& lb, const QString& name,
                   const QJsonValue& version)
{
    return {
        {u"userid"_s, user}, {u"userlb"_s, lb}, {u"fingername"_s, name}, {u"version"_s, version}};
}

// Wraps the elements in the server's envelope (code "1", empty msg, data array) as compact JSON,
// ready to be served verbatim as the change-list answer.
QString answer(const QJsonArray& data)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{u"code"_s, u"1"_s}, {u"msg"_s, u""_s}, {u"data"_s, data}})
            .toJson(QJsonDocument::Compact));
}

// An unreadable or absent file yields "<missing>", which never equals an empty file, so a deleted
// library cannot pass as an unchanged one.
QByteArray contents(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

class FingerLibraryTest : public ::testing::Test
{
protected:
    // Runs once for the suite: the QCoreApplication is made only if none exists, and its argc/argv
    // are static because QCoreApplication keeps references to them for its whole lifetime.
    static void SetUpTestSuite()
    {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "test_finger_library";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
        // The server is started from the script in the source tree and shared by every test
        // through s_server.
        s_server = new FingerServer(test::sourceDir() + u"/tests/finger/finger_server.py"_s);
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    // Resets shared state: an empty server configuration means no change list and no templates
    // until a test calls serve or set.
    void SetUp() override
    {
        g_seen.clear();
        s_server->set({});
        s_server->clearRequests();
    }

    // The second argument is where the change list is asked for and the third where templates are
    // read; a test can point only the first elsewhere, as the transport-failure test does with a
    // closed port.
    FingerLibrary library(const QString& api = {}) const
    {
        return FingerLibrary(m_file, api.isEmpty() ? s_server->base() : api, s_server->base(),
                             m_dialogs, [] { return createHttpClient(); });
    }

    // Serves the given changes in the standard envelope and the templates as a map from name to
    // text.
    void serve(const QJsonArray& data, const QJsonObject& templates)
    {
        s_server->set({{u"changes_raw"_s, answer(data)}, {u"templates"_s, templates}});
    }

    // Truncates first so a shorter seed never leaves the tail of a previous case in the file.
    void seed(const QByteArray& text)
    {
        QFile f(m_file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    QString value(const QString& section, const QString& key) const
    {
        return profile::read(m_file, section, key, u"<none>"_s);
    }

    // Paths of the recorded requests in the order the server returns them; used to count template
    // reads and to show that no reads happened.
    QStringList requestPaths() const
    {
        QStringList out;
        const QJsonArray all = s_server->requests();
        for (const auto& r : all)
            out.append(r.toObject().value(u"path"_s).toString());
        return out;
    }

    static FingerServer* s_server;
    // Declared before m_file so it is built first and m_file can be taken from its path; each test
    // gets a fresh directory.
    QTemporaryDir m_dir;
    QString m_file = m_dir.filePath(u"finger.fpl"_s);
    // mutable so the const library() helper can hand it to FingerLibrary.
    mutable FakeDialogs m_dialogs;
};

FingerServer* FingerLibraryTest::s_server = nullptr;

TEST_F(FingerLibraryTest, FirstRunWithoutFileStoresEverythingAndAsksFromZero)
{
    // User 102 is a JSON number and version "6" a string, showing both forms are accepted; user
    // 201 is in lb 3.
    serve({change(u"101"_s, u"1"_s, u"a.tpl"_s, 5), change(102, u"1"_s, u"b.tpl"_s, u"6"_s),
           change(u"201"_s, u"3"_s, u"c.tpl"_s, 7)},
          {{u"a.tpl"_s, u"TA"_s}, {u"b.tpl"_s, u"TB"_s}, {u"c.tpl"_s, u"TC"_s}});

    library().SyncFingerLibrary(u"1"_s, u"tok"_s, collect);

    const QJsonArray requests = s_server->requests();
    // One change-list request plus one read per template: 1 + 3 = 4.
    ASSERT_EQ(requests.size(), 4);
    // With no file the local version is 0; the body is single-quoted, not strict JSON.
    EXPECT_EQ(requests[0].toObject().value(u"body"_s).toString(),
              u"{'i_maxversion':'0','token':'tok'}"_s);
    // VER becomes 7, the highest version in the list.
    EXPECT_EQ(value(u"SYSTEM"_s, u"VER"_s), u"7"_s);
    EXPECT_EQ(profile::keys(m_file, u"CONTENT1"_s), (QStringList{u"101"_s, u"102"_s}));
    EXPECT_EQ(value(u"CONTENT3"_s, u"201"_s), u"TC"_s);
    // Only lb "1" was asked for, so CONTENT3's 201 is stored but not enumerated; keys come back as
    // ints in file order.
    EXPECT_EQ(g_seen, (std::vector<std::pair<int, QString>>{{101, u"TA"_s}, {102, u"TB"_s}}));
    EXPECT_TRUE(m_dialogs.shown.isEmpty());
}

TEST_F(FingerLibraryTest, EmptyDataKeepsFileAndStillEnumerates)
{
    // VER=9 is what the body must report to the server.
    seed("[SYSTEM]\nVER=9\n[CONTENT1]\n5=T5\n");
    const QByteArray before = contents(m_file);
    serve({}, {});

    library().SyncFingerLibrary(u"1"_s, u"tok"_s, collect);

    EXPECT_EQ(s_server->requests()[0].toObject().value(u"body"_s).toString(),
              u"{'i_maxversion':'9','token':'tok'}"_s);
    // An empty change list must not rewrite the file at all, not even VER.
    EXPECT_EQ(contents(m_file), before);
    EXPECT_EQ(g_seen, (std::vector<std::pair<int, QString>>{{5, u"T5"_s}}));
}

TEST_F(FingerLibraryTest, VersionOnlyRisesButEveryChangeIsApplied)
{
    struct Case
    {
        QJsonValue version;
        const char* expectedVer;
    };
    // Start is VER=10: "3", "abc", 10, "" and " 9" all leave it at 10 (lower, equal or not a
    // number) and only "12" raises it, while each case still writes the template.
    const std::vector<Case> cases = {
        {u"3"_s, "10"}, {u"abc"_s, "10"}, {10, "10"},
        {u""_s, "10"},  {u"12"_s, "12"},  {u" 9"_s, "10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version.toVariant().toString().toStdString());
        // Each case reseeds, so a raised VER never carries into the next case.
        seed("[SYSTEM]\nVER=10\n");
        serve({change(u"1"_s, u"1"_s, u"n.tpl"_s, c.version)}, {{u"n.tpl"_s, u"TN"_s}});
        g_seen.clear();
        library().SyncFingerLibrary(u"1"_s, u"t"_s, collect);
        EXPECT_EQ(value(u"SYSTEM"_s, u"VER"_s), QString::fromLatin1(c.expectedVer));
        EXPECT_EQ(value(u"CONTENT1"_s, u"1"_s), u"TN"_s);
    }
}

TEST_F(FingerLibraryTest, WithdrawalOfUnknownUserOnlyRaisesVersion)
{
    seed("[SYSTEM]\nVER=1\n[CONTENT1]\n7=T7\n8=T8\n");
    // User 99 is not in CONTENT1 and lb 3 has no section, so both withdrawals find nothing to
    // delete.
    serve({change(u"99"_s, u"1"_s, u""_s, 2), change(u"5"_s, u"3"_s, u""_s, 3)}, {});

    library().SyncFingerLibrary(u"1"_s, u"t"_s, collect);

    // Only VER moves, to 3, the last version; the entries keep their bytes and order.
    EXPECT_EQ(contents(m_file), QByteArray("[SYSTEM]\nVER=3\n[CONTENT1]\n7=T7\n8=T8\n"));
    // Withdrawals need no template, so no read request is made.
    EXPECT_EQ(requestPaths(), QStringList{u"/bg/api/membership/getnewfingers"_s});
}

// The gathered writes must leave the file byte for byte as one write per change would.
TEST_F(FingerLibraryTest, SyncLeavesTheSameFileAsOneWritePerChange)
{
    struct Case
    {
        const char* what;
        QByteArray seed;
        QJsonArray changes;
    };
    const std::vector<Case> cases = {
        {"two elements for one user: the later wins, in the first place",
         "[SYSTEM]\nVER=1\n",
         {change(u"1"_s, u"1"_s, u"a"_s, 2), change(u"2"_s, u"1"_s, u"b"_s, 3),
          change(u"1"_s, u"1"_s, u"c"_s, 4)}},
        {"withdrawn and enrolled again: moves to the end",
         "[SYSTEM]\nVER=1\n[CONTENT1]\n1=old1\n2=old2\n3=old3\n",
         {change(u"2"_s, u"1"_s, u""_s, 2), change(u"4"_s, u"1"_s, u"a"_s, 3),
          change(u"2"_s, u"1"_s, u"b"_s, 4)}},
        {"enrolled then withdrawn: gone",
         "[SYSTEM]\nVER=1\n[CONTENT1]\n1=old1\n",
         {change(u"5"_s, u"1"_s, u"a"_s, 2), change(u"5"_s, u"1"_s, u""_s, 3),
          change(u"1"_s, u"1"_s, u"b"_s, 4)}},
        {"new sections in the order first written",
         "[SYSTEM]\nVER=0\n",
         {change(u"9"_s, u"1"_s, u""_s, 1), change(u"1"_s, u"3"_s, u"a"_s, 2),
          change(u"2"_s, u"1"_s, u"b"_s, 3), change(u"3"_s, u"3"_s, u"c"_s, 4)}},
        {"keys of other case and spacing keep their place",
         "[SYSTEM]\r\nVER=5\r\n[content1]\r\n10 = old\r\n11=old\r\n",
         {change(u"10"_s, u"1"_s, u"a"_s, 6), change(u"11"_s, u"1"_s, u""_s, 7),
          change(u"12"_s, u"1"_s, u"b"_s, 8)}},
    };
    const QJsonObject templates{{u"a"_s, u"TA"_s}, {u"b"_s, u"TB"_s}, {u"c"_s, u"TC"_s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reference: one access per change, in order.
        seed(c.seed);
        // The same FingerLibrary object builds the reference and then runs the sync on the
        // reseeded file.
        const FingerLibrary lib = library();
        for (const auto& v : c.changes) {
            const QJsonObject e = v.toObject();
            const QString name = e.value(u"fingername"_s).toString();
            const QString user = e.value(u"userid"_s).toString();
            const QString lb = e.value(u"userlb"_s).toString();
            // An empty name means withdrawal, mirroring how the sync treats it.
            if (name.isEmpty())
                lib.DeleteFingerTemplate(lb, user);
            else
                lib.WriteFingerTemplate(lb, user, templates.value(name).toString());
            // Versions here are plain numbers, so toInt gives the same value the sync sees.
            lib.RaiseFingerVersion(QString::number(e.value(u"version"_s).toInt()));
        }
        const QByteArray expected = contents(m_file);

        // Reseeding returns the file to the case's start before the batched sync runs.
        seed(c.seed);
        serve(c.changes, templates);
        lib.SyncFingerLibrary(u"1"_s, u"t"_s, collect);
        EXPECT_EQ(contents(m_file), expected);
    }
}

TEST_F(FingerLibraryTest, EmptyTemplateStopsWithMessageKeepingWhatCameBefore)
{
    seed("[SYSTEM]\nVER=1\n[CONTENT1]\n50=T50\n");
    // "gone" has no entry in the templates map, so the second change's template comes back empty.
    serve({change(u"1"_s, u"1"_s, u"a"_s, 2), change(u"2"_s, u"1"_s, u"gone"_s, 3),
           change(u"3"_s, u"1"_s, u"c"_s, 4)},
          {{u"a"_s, u"TA"_s}, {u"c"_s, u"TC"_s}});

    library().SyncFingerLibrary(u"1"_s, u"t"_s, collect);

    EXPECT_EQ(m_dialogs.texts(), QStringList{u"下载失败，请检查网络或重新尝试。"_s});
    EXPECT_EQ(m_dialogs.shown[0].caption, u"提示"_s);
    // A stopped sync enumerates nothing, not even the entries already in the file such as 50.
    EXPECT_TRUE(g_seen.empty());
    // Change 1 is kept with its VER of 2; change 3 is not written even if its template arrived.
    EXPECT_EQ(contents(m_file), QByteArray("[SYSTEM]\nVER=2\n[CONTENT1]\n50=T50\n1=TA\n"));
    // The third template may have been asked for (requests run in parallel), but nothing
    // after the failed one reaches the file.
}

// A sync stopped part-way after the batch has been written out in between keeps exactly
// the templates before the stop and their VER.
TEST_F(FingerLibraryTest, LongSyncStoppedPartWayKeepsTemplatesAndVersionTogether)
{
    const int count = 900;
    // Templates before the stop: 799 × 1500 characters, about 1.2 MB.
    const int stopAt = 800; // about 1.2 MB before the stop: past the first write-out
    QJsonArray changes;
    QJsonObject templates;
    for (int i = 1; i <= count; ++i) {
        const QString name = u"t/%1.tpl"_s.arg(i);
        changes.append(change(QString::number(i), u"1"_s, name, i));
        // Template 800 is left out, so that change fails and stops the sync.
        if (i != stopAt)
            templates.insert(name, QString(1500, QChar(u'A' + i % 26)));
    }
    serve(changes, templates);

    library().SyncFingerLibrary(u"1"_s, u"t"_s, collect);

    EXPECT_EQ(m_dialogs.texts(), QStringList{u"下载失败，请检查网络或重新尝试。"_s});
    // Versions equal the change number, so the last applied change, 799, sets VER.
    EXPECT_EQ(value(u"SYSTEM"_s, u"VER"_s), QString::number(stopAt - 1));
    std::vector<std::pair<QString, QString>> stored;
    profile::forEachEntry(m_file, u"CONTENT1"_s, [&](const QString& key, const QString& text) {
        stored.emplace_back(key, text);
    });
    // ASSERT rather than EXPECT so the loop below never indexes past the stored entries.
    ASSERT_EQ(stored.size(), std::size_t(stopAt - 1));
    for (int i = 1; i < stopAt; ++i) {
        ASSERT_EQ(stored[std::size_t(i - 1)].first, QString::number(i));
        ASSERT_EQ(stored[std::size_t(i - 1)].second, QString(1500, QChar(u'A' + i % 26)));
    }
    // The templates of a batch waited in files without a name: nothing is left beside the
    // library but its lock file.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({u"finger.fpl"_s, u"finger.fpl.lock"_s}));
}

// Templates answered out of order (the early ones held back, so later ones arrive first)
// are still applied in the change list's order: the same file as one write per change.
// A change that fails stops the sync there: the changes before it are in the file with
// their VER, nothing after it, whatever had already arrived.
TEST_F(FingerLibraryTest, ParallelDownloadsApplyInListOrderAndStopAtAFailure)
{
    QJsonArray changes;
    QJsonObject templates;
    QJsonObject delays;
    for (int i = 1; i <= 40; ++i) {
        const QString name = u"t/%1"_s.arg(i);
        // Every fifth change withdraws an earlier user; user 7 comes back at the end.
        if (i % 5 == 0) {
            // Withdraws user i-3: i=5 removes the seeded user 2 and i=20 removes user 17.
            changes.append(change(QString::number(i - 3), u"1"_s, QString(), i));
        } else {
            // Change 39 enrolls user 7 again; changes whose number is divisible by 7, e.g. 14, go
            // to lb 3.
            changes.append(
                change(QString::number(i == 39 ? 7 : i), i % 7 ? u"1"_s : u"3"_s, name, i));
            templates.insert(name, QString(u"T%1-"_s.arg(i) + QString(200, QChar(u'a' + i % 26))));
        }
        // Names 1, 9, 17 and 33 are delayed 0.25 s so later reads answer first.
        if (i % 8 == 1) // held back: the next ones overtake it
            delays.insert(name, 0.25);
    }
    // Seeds user 2, which change 5 withdraws, and user 99, which no change touches.
    const QByteArray start = "[SYSTEM]\nVER=0\n[CONTENT1]\n2=old2\n99=old99\n";

    // Reference: one access per change, in order.
    seed(start);
    const FingerLibrary reference = library();
    for (const auto& v : changes) {
        const QJsonObject e = v.toObject();
        const QString name = e.value(u"fingername"_s).toString();
        const QString user = e.value(u"userid"_s).toString();
        const QString lb = e.value(u"userlb"_s).toString();
        if (name.isEmpty())
            reference.DeleteFingerTemplate(lb, user);
        else
            reference.WriteFingerTemplate(lb, user, templates.value(name).toString());
        reference.RaiseFingerVersion(QString::number(e.value(u"version"_s).toInt()));
    }
    const QByteArray expected = contents(m_file);

    seed(start);
    s_server->set(
        {{u"changes_raw"_s, answer(changes)}, {u"templates"_s, templates}, {u"delays"_s, delays}});
    // maxInFlight 8 lets several reads overlap, so templates really do arrive out of list order.
    const FingerLibrary parallel(m_file, s_server->base(), s_server->base(), m_dialogs,
                                 [] { return createHttpClient(); },
                                 {.maxInFlight = 8, .cancel = {}, .now = {}});
    parallel.SyncFingerLibrary(u"1"_s, u"t"_s, collect);
    EXPECT_EQ(contents(m_file), expected);
    // Out-of-order answers alone must raise no message.
    EXPECT_TRUE(m_dialogs.shown.isEmpty());

    // Change 17 fails while the ones after it are answered first.
    struct Failure
    {
        const char* what;
        QJsonObject set;
        bool raises;
    };
    const std::vector<Failure> failures = {
        {"empty template", {{u"templates_raw"_s, QJsonObject{{u"t/17"_s, u""_s}}}}, false},
        {"connection closed", {{u"drop"_s, QJsonArray{u"t/17"_s}}}, true},
        {"no data", {{u"templates_raw"_s, QJsonObject{{u"t/17"_s, u"{\"code\":\"0\"}"_s}}}}, true},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        // Reference: the changes before 17 alone.
        QJsonArray before;
        // Elements 0 to 15 are changes 1 to 16, everything before the failing change 17.
        for (int i = 0; i < 16; ++i)
            before.append(changes[i]);
        seed(start);
        s_server->set({{u"changes_raw"_s, answer(before)}, {u"templates"_s, templates}});
        // A null callback is passed because this run only builds the reference file.
        parallel.SyncFingerLibrary(u"1"_s, u"t"_s, nullptr);
        const QByteArray upTo16 = contents(m_file);
        // Change 16 is an enrollment with version 16, so the reference must end at VER=16.
        ASSERT_TRUE(upTo16.contains("VER=16\n"));

        seed(start);
        QJsonObject held = delays;
        // 0.3 s is longer than the 0.25 s holds, so reads after 17 can arrive before 17 fails.
        held.insert(u"t/17"_s, 0.3);
        // The failure's own keys are merged with the full change list, templates and delays.
        QJsonObject set = f.set;
        set.insert(u"changes_raw"_s, answer(changes));
        set.insert(u"templates"_s, templates);
        set.insert(u"delays"_s, held);
        s_server->set(set);
        m_dialogs.shown.clear();
        g_seen.clear();
        if (f.raises) {
            EXPECT_THROW(parallel.SyncFingerLibrary(u"1"_s, u"t"_s, collect), std::exception);
            EXPECT_TRUE(m_dialogs.shown.isEmpty());
        } else {
            parallel.SyncFingerLibrary(u"1"_s, u"t"_s, collect);
            EXPECT_EQ(m_dialogs.texts(), QStringList{u"下载失败，请检查网络或重新尝试。"_s});
        }
        EXPECT_TRUE(g_seen.empty());
        // Whatever arrived after change 17, the file holds exactly the first sixteen changes.
        EXPECT_EQ(contents(m_file), upTo16);
    }
}

// A sync on a worker (as the windows run it) whose third template is held for a minute:
// raising the cancel flag ends the request at once, the sync stops after the changes in
// hand (written with their VER), its continuation never runs, and nothing is enumerated.
TEST_F(FingerLibraryTest, CancelledSyncStopsAfterTheChangeInHand)
{
    QJsonArray changes;
    QJsonObject templates;
    for (int i = 1; i <= 4; ++i) {
        changes.append(change(QString::number(i), u"1"_s, u"c/%1"_s.arg(i), i));
        templates.insert(u"c/%1"_s.arg(i), u"T%1"_s.arg(i));
    }
    // c/3 and c/4 are held for 60 s, far beyond the wait below, so only a cancel can end the sync
    // in time.
    s_server->set({{u"changes_raw"_s, answer(changes)},
                   {u"templates"_s, templates},
                   {u"delays"_s, QJsonObject{{u"c/3"_s, 60}, {u"c/4"_s, 60}}}});
    QObject receiver;
    auto work = std::make_unique<BackgroundWork>(&receiver);
    // Messages raised on the worker are held here and replayed onto m_dialogs afterwards.
    auto messages = std::make_shared<DeferredDialogs>();
    // The same flag reaches the HTTP client and the library, so a cancel can stop both an open
    // request and the loop over changes.
    const CancelFlag cancel = work->cancelFlag();
    // Atomic because the worker writes it and this thread reads it; -1 means the sync has not
    // returned.
    std::atomic<int> outcome{-1};
    bool continued = false;
    const QString file = m_file;
    const QString base = s_server->base();
    // The job copies file and base instead of reading fixture members from the worker thread.
    work->post(
        [&outcome, &continued, messages, cancel, file, base]() -> BackgroundWork::Then {
            const FingerLibrary library(file, base, base, *messages,
                                        [cancel] {
                                            HttpOptions o;
                                            o.cancel = cancel;
                                            return createHttpClient(o);
                                        },
                                        {.maxInFlight = 1, .cancel = cancel, .now = {}});
            outcome = int(library.SyncFingerChanges(u"t"_s));
            // The continuation would set continued on the receiver's thread; after a cancel it
            // must never run.
            return [&continued] { continued = true; };
        },
        [](const QString&) {});
    EXPECT_TRUE(work->busy());
    // Wait until the third template is asked for (the first two are in).
    QElapsedTimer waited;
    waited.start();
    // With maxInFlight 1, a third read means reads 1 and 2 were answered and stored.
    while (requestPaths().count(u"/api/finger/read"_s) < 3 && waited.elapsed() < 30000)
        QThread::msleep(20);
    ASSERT_EQ(requestPaths().count(u"/api/finger/read"_s), 3);
    QElapsedTimer held;
    held.start();
    // After cancel() returns the job has ended: busy is false and outcome is already set.
    work->cancel();
    // Far below the 60 s hold, so the held request was cut rather than waited out.
    EXPECT_LT(held.elapsed(), 30000); // long before the held answer
    EXPECT_FALSE(work->busy());
    EXPECT_EQ(outcome.load(), int(FingerLibrary::SyncOutcome::Cancelled));
    // Gives any queued continuation a chance to be delivered, so its absence is meaningful.
    QCoreApplication::processEvents();
    EXPECT_FALSE(continued);
    // Changes 1 and 2 were in hand and are written with VER=2; 3 and 4 are not.
    EXPECT_EQ(contents(m_file), QByteArray("[SYSTEM]\nVER=2\n[CONTENT1]\n1=T1\n2=T2\n"));
    messages->replay(m_dialogs);
    // A cancel raises no message.
    EXPECT_TRUE(m_dialogs.shown.isEmpty());
}

// A job's continuation runs on the receiver's thread, in order; an error becomes the error
// continuation; messages asked for on the worker are shown there afterwards.
TEST_F(FingerLibraryTest, BackgroundWorkHandsResultsToTheReceiversThread)
{
    QObject receiver;
    BackgroundWork work(&receiver);
    const auto mainThread = std::this_thread::get_id();
    QStringList seen;
    auto messages = std::make_shared<DeferredDialogs>();
    // The first job runs on a worker, queues a message and returns a continuation; the second
    // throws, and its HttpError text reaches the error continuation.
    work.post(
        [&, messages]() -> BackgroundWork::Then {
            EXPECT_NE(std::this_thread::get_id(), mainThread);
            messages->information(u"one"_s);
            return [&] { seen.append(u"first"_s); };
        },
        [](const QString&) {});
    work.post([]() -> BackgroundWork::Then { throw HttpError("down"); },
              [&](const QString& error) { seen.append(error); });
    QElapsedTimer waited;
    waited.start();
    // Continuations are delivered through this thread's event loop, so events are pumped until the
    // work is idle, up to 30 s.
    while (work.busy() && waited.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Continuations arrive in posting order: the first job's result, then the second's error.
    EXPECT_EQ(seen, QStringList({u"first"_s, u"down"_s}));
    messages->replay(m_dialogs);
    EXPECT_EQ(m_dialogs.texts(), QStringList{u"one"_s});
}

TEST_F(FingerLibraryTest, MalformedAnswersRaiseAndKeepWhatCameBefore)
{
    struct Case
    {
        const char* what;
        QString changesRaw;
        QJsonObject templatesRaw;
        const char* expectedVer;
    };
    const QString good =
        u"{\"userid\":\"1\",\"userlb\":\"1\",\"fingername\":\"a\",\"version\":2}"_s;
    // Cases failing on the change list itself keep VER=1; the rest first apply the good change
    // (version 2) and then fail on the second element.
    const std::vector<Case> cases = {
        {"not JSON", u"<html>busy</html>"_s, {}, "1"},
        {"data no array", u"{\"code\":\"0\",\"msg\":\"token\",\"data\":null}"_s, {}, "1"},
        {"an array", u"[1,2]"_s, {}, "1"},
        {"element without version",
         u"{\"data\":["_s + good + u",{\"userid\":\"2\",\"userlb\":\"1\",\"fingername\":\"a\"}]}"_s,
         {},
         "2"},
        {"template answer without data",
         u"{\"data\":["_s + good +
             u",{\"userid\":\"2\",\"userlb\":\"1\",\"fingername\":\"bad\",\"version\":3}]}"_s,
         {{u"bad"_s, u"{\"code\":\"0\"}"_s}},
         "2"},
        {"template answer not JSON",
         u"{\"data\":["_s + good +
             u",{\"userid\":\"2\",\"userlb\":\"1\",\"fingername\":\"bad\",\"version\":3}]}"_s,
         {{u"bad"_s, u"Not Found"_s}},
         "2"},
        {"template with a line break",
         u"{\"data\":["_s + good +
             u",{\"userid\":\"2\",\"userlb\":\"1\",\"fingername\":\"bad\",\"version\":3}]}"_s,
         {{u"bad"_s, u"{\"data\":\"x\\nVER=99\"}"_s}},
         "2"},
        {"user id that is no key",
         u"{\"data\":["_s + good +
             u",{\"userid\":\"2=3\",\"userlb\":\"1\",\"fingername\":\"a\",\"version\":3}]}"_s,
         {},
         "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seed("[SYSTEM]\nVER=1\n");
        // "a" is always served; templates_raw gives the verbatim answer for "bad".
        s_server->set({{u"changes_raw"_s, c.changesRaw},
                       {u"templates"_s, QJsonObject{{u"a"_s, u"TA"_s}}},
                       {u"templates_raw"_s, c.templatesRaw}});
        g_seen.clear();
        EXPECT_THROW(library().SyncFingerLibrary(u"1"_s, u"t"_s, collect), std::exception);
        EXPECT_TRUE(g_seen.empty());
        EXPECT_EQ(value(u"SYSTEM"_s, u"VER"_s), QString::fromLatin1(c.expectedVer));
        // User 1 is stored exactly when the good change was applied, i.e. when VER is 2.
        EXPECT_EQ(value(u"CONTENT1"_s, u"1"_s), c.expectedVer[0] == '2' ? u"TA"_s : u"<none>"_s);
        // The failing second element must never leave user 2 in the file.
        EXPECT_EQ(value(u"CONTENT1"_s, u"2"_s), u"<none>"_s);
    }
}

TEST_F(FingerLibraryTest, TransportFailureRaisesWithoutEnumerating)
{
    seed("[SYSTEM]\nVER=1\n[CONTENT1]\n1=T1\n");
    // A port nothing listens on: the server's own port after a fresh bind is not known,
    // so use a reserved low port on loopback.
    EXPECT_THROW(library(u"http://127.0.0.1:9"_s).SyncFingerLibrary(u"1"_s, u"t"_s, collect),
                 HttpError);
    // A transport failure throws before any enumeration, even though the file already holds 1=T1.
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(FingerLibraryTest, BlankVersionOrEmptyAnswerStopsWithoutEnumerating)
{
    // A blank VER stops the sync with a message before any request is made.
    seed("[SYSTEM]\nVER=\n[CONTENT1]\n1=T1\n");
    library().SyncFingerLibrary(u"1"_s, u"t"_s, collect);
    EXPECT_EQ(m_dialogs.texts(), QStringList{u"本地指纹版本号错误。"_s});
    EXPECT_TRUE(s_server->requests().isEmpty());
    EXPECT_TRUE(g_seen.empty());

    m_dialogs.shown.clear();
    seed("[SYSTEM]\nVER=4\n[CONTENT1]\n1=T1\n");
    // An empty change-list answer stops quietly: no message and no enumeration.
    s_server->set({{u"changes_raw"_s, u""_s}});
    library().SyncFingerLibrary(u"1"_s, u"t"_s, collect);
    EXPECT_TRUE(m_dialogs.shown.isEmpty());
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(FingerLibraryTest, OutsideValuesAreEscapedInBodyAndQuery)
{
    // Quote and backslash get a backslash each: a'b\c becomes a\'b\\c inside the single-quoted
    // body.
    EXPECT_EQ(FingerLibrary::changeListBody(u"0"_s, u"a'b\\c"_s),
              QByteArray("{'i_maxversion':'0','token':'a\\'b\\\\c'}"));

    // Space, &, =, /, é, + and # would each break a plain query if sent unescaped.
    const QString name = u"x y&uri=z/é+1.tpl#f"_s;
    serve({change(u"1"_s, u"1"_s, name, 1)}, {{name, u"TX"_s}});
    library().SyncFingerLibrary(u"1"_s, u"it's\\"_s, collect);

    const QJsonArray requests = s_server->requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].toObject().value(u"body"_s).toString(),
              u"{'i_maxversion':'0','token':'it\\'s\\\\'}"_s);
    const QUrlQuery query(requests[1].toObject().value(u"query"_s).toString());
    // The whole name must come back as the one uri item after full decoding.
    EXPECT_EQ(query.queryItems(QUrl::FullyDecoded),
              (QList<QPair<QString, QString>>{{u"uri"_s, name}}));
    EXPECT_EQ(g_seen, (std::vector<std::pair<int, QString>>{{1, u"TX"_s}}));
}

TEST_F(FingerLibraryTest, EnumerationSkipsKeysThatAreNoIntegerAndCallbackErrors)
{
    // abc is no integer, 99999999999 exceeds the int range, 8 has an empty value; -5, 007 (read as
    // 7) and " 9 " (read as 9) are accepted, and 12 makes the callback throw.
    seed("[SYSTEM]\nVER=3\n[CONTENT1]\nabc=T1\n12=T2\n99999999999=T3\n-5=T4\n007=T5\n8=\n"
         "7=T7\n 9 =T9\n[CONTENT3]\n1=E1\n");
    const QByteArray before = contents(m_file);

    library().EnumFingerTemplates(u"1"_s, throwOnTwelve);

    // The order is the file's order; entries after the throw on 12 are still delivered.
    EXPECT_EQ(g_seen, (std::vector<std::pair<int, QString>>{
                          {-5, u"T4"_s}, {7, u"T5"_s}, {7, u"T7"_s}, {9, u"T9"_s}}));
    // Enumeration only reads: the file's bytes are untouched.
    EXPECT_EQ(contents(m_file), before);

    g_seen.clear();
    library().EnumFingerTemplates(u"2"_s, collect);
    // lb "2" has no section, so nothing is enumerated.
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(FingerLibraryTest, VersionFileIsCreatedAndItsLossReported)
{
    const FingerLibrary lib = library();
    // Reading the version of a missing file creates it with VER=0.
    EXPECT_EQ(lib.ReadFingerVersion(), u"0"_s);
    EXPECT_EQ(contents(m_file), QByteArray("[SYSTEM]\nVER=0\n"));

    QFile::remove(m_file);
    // Raising the version of a deleted file reports the loss and does not recreate the file.
    lib.RaiseFingerVersion(u"5"_s);
    EXPECT_EQ(m_dialogs.texts(), QStringList{u"本地存储文件丢失。"_s});
    EXPECT_FALSE(QFile::exists(m_file));

    // A regular file where a directory is needed makes the library path impossible to create.
    const QString dirAsFile = m_dir.filePath(u"blocker"_s);
    {
        QFile f(dirAsFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const FingerLibrary refused(dirAsFile + u"/finger.fpl"_s, s_server->base(), s_server->base(),
                                m_dialogs, [] { return createHttpClient(); });
    EXPECT_THROW(refused.ReadFingerVersion(), ProfileError);
}

// Clearing the library while a sync runs: the clear takes the write lock the sync writes
// under, and a sync that then finds the file gone writes nothing of it back (a file with a
// VER that claims the cleared templates would never be synced again). The test holds the
// lock while the sync downloads, so the sync's write waits until the file is deleted.
TEST_F(FingerLibraryTest, ClearDuringSyncLeavesNoPartOfTheOldLibrary)
{
    seed("[SYSTEM]\nVER=5\n[CONTENT1]\n100=TA\n");
    serve({change(u"1"_s, u"1"_s, u"a.tpl"_s, 6), change(u"2"_s, u"1"_s, u"b.tpl"_s, 7)},
          {{u"a.tpl"_s, u"T1"_s}, {u"b.tpl"_s, u"T2"_s}});
    DeferredDialogs messages;
    std::atomic<int> outcome{-1};
    // Declared outside the lock's scope so it is joined only after the lock is released; joining
    // while holding it would wait forever for the blocked write.
    std::thread sync;
    {
        // Held by this thread while the sync downloads, so the sync cannot write until the block
        // ends.
        const profile::WriteLock held(m_file);
        const QString file = m_file;
        const QString base = s_server->base();
        sync = std::thread([&outcome, &messages, file, base] {
            const FingerLibrary lib(file, base, base, messages, [] { return createHttpClient(); });
            outcome = int(lib.SyncFingerChanges(u"t"_s));
        });
        // Both templates asked for: the sync's next step is writing them, which waits.
        QElapsedTimer waited;
        waited.start();
        while (requestPaths().count(u"/api/finger/read"_s) < 2 && waited.elapsed() < 60000)
            QThread::msleep(20);
        ASSERT_EQ(requestPaths().count(u"/api/finger/read"_s), 2);
        // Still -1: the sync has both templates but is waiting for the lock to write them.
        EXPECT_EQ(outcome.load(), -1);
        // Called on the thread that already holds the lock; it deletes the whole file.
        EXPECT_TRUE(ClearFingerLibrary(m_file)); // this thread holds the lock already
    }
    sync.join();
    // The sync finds the file gone after the lock is freed and stops without writing anything
    // back.
    EXPECT_EQ(outcome.load(), int(FingerLibrary::SyncOutcome::Stopped));
    EXPECT_FALSE(QFile::exists(m_file));
    messages.replay(m_dialogs);
    // The only message is the report that the local file was lost.
    EXPECT_EQ(m_dialogs.texts(), QStringList{u"本地存储文件丢失。"_s});

    // The next sync begins the library afresh and brings every template.
    m_dialogs.shown.clear();
    const FingerLibrary lib = library();
    g_seen.clear();
    lib.SyncFingerLibrary(u"1"_s, u"t"_s, collect);
    // The fresh sync starts from version 0, so both changes come back and the cleared user 100
    // stays gone.
    EXPECT_EQ(contents(m_file), QByteArray("[SYSTEM]\nVER=7\n[CONTENT1]\n1=T1\n2=T2\n"));
    EXPECT_TRUE(ClearFingerLibrary(m_file));
    EXPECT_FALSE(QFile::exists(m_file));
    // Clearing a library that does not exist still counts as success.
    EXPECT_TRUE(ClearFingerLibrary(m_file)); // nothing to clear: done too
}

// A first sync of a large shop: 200,000 changes, a change list of some 18 MB (far above the
// 4 MB cap of other answers) read as it arrives, every template stored in list order with
// the VER of the last change, and every one enumerated. The templates are a few bytes each,
// answered by nginx, so that the test stays quick.
TEST_F(FingerLibraryTest, FirstSyncOfTwoHundredThousandChanges)
{
    constexpr int kCount = 200000;
    s_server->generate(kCount, 4);
    // The template of a name is "T" and the name as asked for (escaped as a query value).
    const test::NginxServer images(
        u"location = /api/finger/read {\n"
        "  default_type application/json;\n"
        "  return 200 '{\"code\":\"1\",\"msg\":\"\",\"data\":\"T$arg_uri\"}';\n"
        "}\n"_s);
    // nginx returns $arg_uri still escaped, so user n's template is "T" plus the escaped name,
    // e.g. Tfinger%2F1%2F1.tpl.
    const auto expected = [](int user) { return u"Tfinger%2F%1%2F%1.tpl"_s.arg(user); };
    // The change list comes from FingerServer and templates from nginx, with up to 16 reads in
    // flight.
    const FingerLibrary lib(m_file, s_server->base(), images.url(), m_dialogs,
                            [] { return createHttpClient(); },
                            {.maxInFlight = 16, .cancel = {}, .now = {}});

    lib.SyncFingerLibrary(u"1"_s, u"t"_s, collect);

    EXPECT_TRUE(m_dialogs.shown.isEmpty());
    EXPECT_EQ(value(u"SYSTEM"_s, u"VER"_s), QString::number(kCount));
    const QStringList keys = profile::keys(m_file, u"CONTENT1"_s);
    ASSERT_EQ(keys.size(), kCount);
    std::vector<std::pair<QString, QString>> wanted;
    for (const QString& key : keys)
        wanted.emplace_back(key, QString());
    // The values are read in one pass with the keys in file order, so values[i] belongs to
    // keys[i].
    const QStringList values = profile::readMany(m_file, u"CONTENT1"_s, wanted);
    for (int i = 0; i < kCount; ++i) {
        // Entries must sit in list order, keys 1 to 200000, each with its own template.
        ASSERT_EQ(keys[i], QString::number(i + 1));
        ASSERT_EQ(values[i], expected(i + 1));
    }
    ASSERT_EQ(g_seen.size(), std::size_t(kCount));
    // The first and last pairs show enumeration covered the whole range in order.
    EXPECT_EQ(g_seen.front(), std::make_pair(1, expected(1)));
    EXPECT_EQ(g_seen.back(), std::make_pair(kCount, expected(kCount)));
    // One change-list request, one request per template.
    EXPECT_EQ(requestPaths(), QStringList{u"/bg/api/membership/getnewfingers"_s});
}

} // namespace
