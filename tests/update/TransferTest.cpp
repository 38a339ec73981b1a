// The ranged transfer against a real nginx (ranges, HEAD, redirects, keep-alive, checked in
// nginx's access log) and against the project's python server where the peer misbehaves.
#include "update/ModuleFiles.h"
#include "update/RangedTransfer.h"

#include "LoopbackServer.h"
#include "NginxServer.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include <sys/stat.h>

using namespace shopshell;
using shopshell::test::LoopbackServer;
using shopshell::test::NginxServer;

namespace {

QByteArray pattern(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char(i % 251);
    return data;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

std::unique_ptr<IHttpClient> quickClient()
{
    HttpOptions options;
    options.connectTimeout = std::chrono::milliseconds(3000);
    options.stallTimeout = std::chrono::milliseconds(5000);
    return createHttpClient(options);
}

class TransferTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_nginx = new NginxServer(
            QStringLiteral("    location /redir/ { rewrite ^/redir/(.*)$ /files/$1 redirect; }\n"
                           "    location /hop/ { rewrite ^/hop/(.*)$ /redir/$1 redirect; }"));
        for (int size : {0, 1, 20239, 20240, 20241, 50000, 40480})
            s_nginx->putFile(QStringLiteral("files/f%1").arg(size), pattern(size));
        s_python = new LoopbackServer(QStringLiteral("http_server.py"));
    }
    static void TearDownTestSuite()
    {
        delete s_nginx;
        delete s_python;
        s_nginx = nullptr;
        s_python = nullptr;
    }
    void SetUp() override { s_nginx->clearRequests(); }

    QString target() const { return m_dir.filePath(QStringLiteral("module.exe.part")); }

    static NginxServer* s_nginx;
    static LoopbackServer* s_python;
    QTemporaryDir m_dir;
};

NginxServer* TransferTest::s_nginx = nullptr;
LoopbackServer* TransferTest::s_python = nullptr;

// Every size against the exact ranges nginx saw, one HEAD first, on kept-alive connections.
TEST_F(TransferTest, RangesAsAskedOnKeptAliveConnections)
{
    struct Case
    {
        int size;
        QList<const char*> ranges;
    };
    const QList<Case> cases{
        {50000, {"bytes=0-20239", "bytes=20240-40479", "bytes=40480-"}},
        {20240, {"bytes=0-"}},
        {20241, {"bytes=0-20239", "bytes=20240-"}},
        {20239, {"bytes=0-"}},
        {40480, {"bytes=0-20239", "bytes=20240-"}},
        {1, {"bytes=0-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        s_nginx->clearRequests();
        auto client = quickClient();
        QList<std::pair<qint64, qint64>> progress;
        TransferHooks hooks;
        bool started = false;
        hooks.started = [&](qint64) { started = true; };
        hooks.progress = [&](qint64 position, qint64 total) { progress.append({position, total}); };
        const QString path = QStringLiteral("/files/f%1").arg(c.size);
        EXPECT_EQ(runRangedTransfer(*client, s_nginx->url(path), target(), hooks),
                  TransferOutcome::Complete);
        EXPECT_TRUE(started);
        EXPECT_EQ(readAll(target()), pattern(c.size));
        ASSERT_EQ(progress.size(), c.ranges.size());
        EXPECT_EQ(progress.last(), std::make_pair(qint64(c.size), qint64(c.size)));

        const auto requests = s_nginx->requests(int(c.ranges.size()) + 1);
        ASSERT_EQ(requests.size(), c.ranges.size() + 1);
        EXPECT_EQ(requests[0].method, QStringLiteral("HEAD"));
        EXPECT_TRUE(requests[0].range.isEmpty());
        // The pieces after the first are in flight together: the log holds them in the
        // order they ended.
        std::set<QString> connections;
        std::set<QString> asked;
        std::set<QString> expected;
        for (int i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ(requests[i + 1].method, QStringLiteral("GET"));
            EXPECT_EQ(requests[i + 1].status, 206);
            asked.insert(requests[i + 1].range);
            expected.insert(QString::fromLatin1(c.ranges[i]));
        }
        EXPECT_EQ(requests[1].range, QString::fromLatin1(c.ranges[0])); // the first goes alone
        EXPECT_EQ(asked, expected);
        for (const auto& request : requests)
            connections.insert(request.connection);
        EXPECT_LE(connections.size(), size_t(TransferLimits{}.maxInFlight));
        // The HEAD's connection is kept for the first piece.
        EXPECT_EQ(requests[0].connection, requests[1].connection);
    }
}

// Redirects are followed by the HEAD only; the chunks go straight to the final address.
TEST_F(TransferTest, RedirectFollowedByHeadOnly)
{
    auto client = quickClient();
    ASSERT_EQ(runRangedTransfer(*client, s_nginx->url(QStringLiteral("/hop/f50000")), target(), {}),
              TransferOutcome::Complete);
    EXPECT_EQ(readAll(target()), pattern(50000));
    const auto requests = s_nginx->requests(6);
    ASSERT_EQ(requests.size(), 6);
    EXPECT_EQ(requests[0].method + requests[0].uri, QStringLiteral("HEAD/hop/f50000"));
    EXPECT_EQ(requests[0].status, 302);
    EXPECT_EQ(requests[1].method + requests[1].uri, QStringLiteral("HEAD/redir/f50000"));
    EXPECT_EQ(requests[2].method + requests[2].uri, QStringLiteral("HEAD/files/f50000"));
    for (int i = 3; i < 6; ++i)
        EXPECT_EQ(requests[i].method + requests[i].uri, QStringLiteral("GET/files/f50000"));
}

// An empty file (declared 0) and an answer without a declared length: no GET, an empty
// file, complete.
TEST_F(TransferTest, NoLengthOrZeroFetchesNothing)
{
    for (const QString& url :
         {s_nginx->url(QStringLiteral("/files/f0")), s_python->url(QStringLiteral("/chunked"))}) {
        SCOPED_TRACE(url.toStdString());
        QFile old(target());
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("older contents");
        old.close();
        auto client = quickClient();
        int progressCalls = 0;
        TransferHooks hooks;
        hooks.progress = [&](qint64, qint64) { ++progressCalls; };
        EXPECT_EQ(runRangedTransfer(*client, url, target(), hooks), TransferOutcome::Complete);
        EXPECT_EQ(readAll(target()), QByteArray());
        EXPECT_EQ(progressCalls, 0);
    }
    const auto requests = s_nginx->requests(1);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, QStringLiteral("HEAD"));
}

// A server that ignores Range sends everything to the first request: complete after it.
TEST_F(TransferTest, ServerIgnoringRange)
{
    auto client = quickClient();
    int chunks = 0;
    TransferHooks hooks;
    hooks.progress = [&](qint64, qint64) { ++chunks; };
    EXPECT_EQ(runRangedTransfer(*client, s_python->url(QStringLiteral("/norange/50000")), target(),
                                hooks),
              TransferOutcome::Complete);
    EXPECT_EQ(chunks, 1);
    EXPECT_EQ(readAll(target()), pattern(50000));
}

// Short but valid 206 answers (fewer bytes than asked, a Content-Range that says so) are
// taken, and the rest of each piece is asked for until the file is whole.
TEST_F(TransferTest, ShortAnswersAreTakenAndTheRestAsked)
{
    for (const QString& path :
         {QStringLiteral("/short/50000/7000"), QStringLiteral("/short/20240/5000"),
          QStringLiteral("/short/45000/20000")}) {
        SCOPED_TRACE(path.toStdString());
        auto client = quickClient();
        QList<qint64> progress;
        TransferHooks hooks;
        hooks.progress = [&](qint64 position, qint64) { progress.append(position); };
        hooks.pause = [&](std::chrono::milliseconds) { ADD_FAILURE() << "paused"; };
        EXPECT_EQ(runRangedTransfer(*client, s_python->url(path), target(), hooks),
                  TransferOutcome::Complete);
        const int size = path.section(u'/', 2, 2).toInt();
        EXPECT_EQ(readAll(target()), pattern(size));
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.last(), size);
        // One answer per short piece: more answers than pieces.
        EXPECT_GT(progress.size(), (size + 20239) / 20240);
    }
}

// A server that ignores ranges answers the first piece 200: the body goes to the file as it
// arrives and is refused at the first byte past the length HEAD declared; the file keeps
// nothing of it (no piece arrived whole).
TEST_F(TransferTest, WholeAnswerPastTheDeclaredLengthIsRefused)
{
    for (const QString& path :
         {QStringLiteral("/whole/60720/-1"), QStringLiteral("/whole/60720/60721")}) {
        SCOPED_TRACE(path.toStdString());
        auto client = quickClient();
        EXPECT_THROW(runRangedTransfer(*client, s_python->url(path), target(), {}),
                     std::runtime_error);
        EXPECT_EQ(readAll(target()), QByteArray());
    }
    // Exactly the declared length is the whole file.
    auto client = quickClient();
    EXPECT_EQ(runRangedTransfer(*client, s_python->url(QStringLiteral("/whole/60720/60720")),
                                target(), {}),
              TransferOutcome::Complete);
    EXPECT_EQ(readAll(target()), pattern(60720));
}

// One of the process's memory figures in /proc/self/status ("VmRSS", "VmHWM"), in bytes.
qint64 statusBytes(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(field + ':')))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// The process's peak resident size ("VmHWM") above its resident size at the start of
// `work`, in bytes (the peak is reset first).
qint64 peakGrowthDuring(const std::function<void()>& work)
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (!clearRefs.open(QIODevice::WriteOnly) || clearRefs.write("5") != 1)
        return -1;
    clearRefs.close();
    const qint64 before = statusBytes("VmRSS");
    work();
    // The kernel folds each thread's page counts into the peak in batches, so a peak read
    // right after a reset can lag the resident size read after it by a few pages: no growth.
    return std::max<qint64>(0, statusBytes("VmHWM") - before);
}

// A 700 MB file that a server sends whole to the first request (200) is written as it
// arrives: the process's peak resident size grows by less than a few pieces more than
// for a file of 1 MB sent the same way (the client's buffers and a new connection), not
// with the size of the answer. Generated bytes over loopback, so it takes seconds.
TEST_F(TransferTest, WholeAnswerOf700MegabytesStaysOutOfMemory)
{
    constexpr qint64 kSize = 700LL * 1024 * 1024;
    auto client = quickClient();
    const auto fetch = [&](qint64 size) {
        qint64 lastProgress = 0;
        TransferHooks hooks;
        hooks.progress = [&](qint64 position, qint64) { lastProgress = position; };
        EXPECT_EQ(runRangedTransfer(*client,
                                    s_python->url(QStringLiteral("/whole/%1/%1").arg(size)),
                                    target(), hooks),
                  TransferOutcome::Complete);
        EXPECT_EQ(lastProgress, size);
    };
    // Connections, buffers and code paths warmed up first.
    fetch(300000);
    const qint64 small = peakGrowthDuring([&] { fetch(1 << 20); });
    const qint64 large = peakGrowthDuring([&] { fetch(kSize); });
    ASSERT_GE(small, 0) << "/proc/self/clear_refs cannot be written";
    std::printf("peak resident growth: 1 MB answer %lld bytes, 700 MB answer %lld bytes\n",
                static_cast<long long>(small), static_cast<long long>(large));
    EXPECT_LT(large, small + 4 * kTransferChunkBytes)
        << "peak growth for 1 MB " << small << " bytes, for 700 MB " << large << " bytes";

    // Whole and in place: its length and bytes here and there.
    QFile file(target());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.size(), kSize);
    for (qint64 at : {qint64(0), qint64(123456789), kSize - 100}) {
        ASSERT_TRUE(file.seek(at));
        const QByteArray bytes = file.read(100);
        for (int i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(quint8(bytes[i]), quint8((at + i) % 251)) << "at " << at + i;
    }
    file.close();
    QFile::remove(target());
}

// Stop between chunks: what arrived stays, the outcome says stopped.
TEST_F(TransferTest, StopBetweenChunks)
{
    auto client = quickClient();
    bool stop = false;
    int progressRounds = 0;
    TransferHooks hooks;
    hooks.progress = [&](qint64, qint64) {
        ++progressRounds;
        stop = true; // as if "取消" was clicked while the first piece's progress showed
    };
    hooks.stopRequested = [&] { return stop; };
    EXPECT_EQ(
        runRangedTransfer(*client, s_nginx->url(QStringLiteral("/files/f50000")), target(), hooks),
        TransferOutcome::Stopped);
    EXPECT_EQ(progressRounds, 1);
    EXPECT_EQ(readAll(target()), pattern(20240));
    EXPECT_EQ(s_nginx->requests(2).size(), 2);
}

// Empty chunk answers: the same range again after pauses that grow, never a hot loop;
// "取消" during the pauses ends it.
TEST_F(TransferTest, EmptyChunkAskedAgainWithGrowingPause)
{
    auto client = quickClient();
    QList<qint64> pauses;
    bool stop = false;
    TransferHooks hooks;
    hooks.pause = [&](std::chrono::milliseconds ms) {
        pauses.append(ms.count());
        if (pauses.size() == 8)
            stop = true;
    };
    hooks.stopRequested = [&] { return stop; };
    EXPECT_EQ(runRangedTransfer(*client, s_python->url(QStringLiteral("/emptybody/50000")),
                                target(), hooks),
              TransferOutcome::Stopped);
    EXPECT_EQ(pauses, (QList<qint64>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));
    EXPECT_EQ(readAll(target()), QByteArray());
}

// A request error travels on after the file is closed; the file holds what came before.
TEST_F(TransferTest, RequestErrorsTravelOn)
{
    {
        auto client = quickClient();
        EXPECT_THROW(runRangedTransfer(*client,
                                       s_python->url(QStringLiteral("/breakat/50000/20240")),
                                       target(), {}),
                     HttpError);
        EXPECT_EQ(readAll(target()), pattern(20240));
    }
    {
        // HEAD answered 404: nothing created.
        auto client = quickClient();
        const QString other = m_dir.filePath(QStringLiteral("other"));
        EXPECT_THROW(
            runRangedTransfer(*client, s_nginx->url(QStringLiteral("/files/missing")), other, {}),
            HttpError);
        EXPECT_FALSE(QFile::exists(other));
    }
}

// Pieces in flight together, answered out of order, one of them empty once: the file is
// whole byte for byte, progress only grows, one pause for the empty answer.
TEST_F(TransferTest, PiecesOutOfOrderAndAnEmptyAnswer)
{
    for (const QString& path :
         {QStringLiteral("/shuffled/300000"), QStringLiteral("/onceempty/300000/101200")}) {
        SCOPED_TRACE(path.toStdString());
        auto client = quickClient();
        QList<qint64> progress;
        QList<qint64> pauses;
        TransferHooks hooks;
        hooks.progress = [&](qint64 position, qint64) { progress.append(position); };
        hooks.pause = [&](std::chrono::milliseconds ms) { pauses.append(ms.count()); };
        EXPECT_EQ(runRangedTransfer(*client, s_python->url(path), target(), hooks),
                  TransferOutcome::Complete);
        EXPECT_EQ(readAll(target()), pattern(300000));
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.size(), 15);
        EXPECT_EQ(progress.last(), 300000);
        EXPECT_EQ(pauses, path.startsWith(u"/onceempty") ? QList<qint64>{100} : QList<qint64>{});
    }
}

// A server error in the middle, or answers that do not match what was asked: the error
// travels on and the file keeps only pieces without a gap from its start.
TEST_F(TransferTest, BadPiecesEndTheTransferWithACleanStart)
{
    struct Case
    {
        QString path;
        bool httpError; // HttpError (a failed request or error status); else TransferError
    };
    const std::vector<Case> cases{
        {QStringLiteral("/breakat/300000/101200"), true}, // 500 for the later pieces
        {QStringLiteral("/wholelater/300000"), true},     // 200 with everything, later
        {QStringLiteral("/wrongrange/300000"), false},    // Content-Range one byte off
        {QStringLiteral("/oversize/1048576"), false},     // 1 MB for the first 20,240
        {QStringLiteral("/norange/300000"), true},        // HEAD answered, but ...
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        auto client = quickClient();
        const QString url = s_python->url(c.path);
        if (c.path.startsWith(u"/norange")) {
            // ... a 200 to the first range is accepted only with exactly the declared
            // length: the server says 300,000 at HEAD, then sends 300,000 (fine).
            EXPECT_EQ(runRangedTransfer(*client, url, target(), {}), TransferOutcome::Complete);
            EXPECT_EQ(readAll(target()), pattern(300000));
            continue;
        }
        try {
            runRangedTransfer(*client, url, target(), {});
            ADD_FAILURE() << "no error";
        } catch (const HttpError&) {
            EXPECT_TRUE(c.httpError);
        } catch (const TransferError&) {
            EXPECT_FALSE(c.httpError);
        }
        const QByteArray kept = readAll(target());
        EXPECT_EQ(kept.size() % 20240, 0);
        EXPECT_EQ(kept, pattern(int(kept.size())));
        if (c.path.startsWith(u"/breakat")) {
            EXPECT_LE(kept.size(), 101200);
        }
    }
}

// "取消" while pieces are held by the server: the client's cancel flag ends the requests in
// flight at once; the file keeps its clean start.
TEST_F(TransferTest, CancelWhilePiecesAreHeld)
{
    HttpOptions options;
    options.connectTimeout = std::chrono::milliseconds(3000);
    options.stallTimeout = std::chrono::milliseconds(600000);
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    auto client = createHttpClient(options);
    TransferHooks hooks;
    hooks.progress = [&](qint64 position, qint64) {
        // Every piece before the held ones is in: the rest are held by the server now.
        if (position == 101200)
            options.cancel->store(true);
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runRangedTransfer(*client, s_python->url(QStringLiteral("/holdafter/300000/101200")),
                                target(), hooks),
              TransferOutcome::Stopped);
    // The held answers would take a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(readAll(target()), pattern(101200));
}

// A declared length above the limit or above the free space of the target's volume is
// refused before the target is touched: nothing but the HEAD is asked.
TEST_F(TransferTest, DeclaredLengthAboveLimitsIsRefused)
{
    struct Case
    {
        qint64 maxTotal;
        qint64 free;
    };
    for (const Case& c : {Case{40000, -1}, Case{qint64(1) << 30, 49999}}) {
        s_nginx->clearRequests();
        auto client = quickClient();
        TransferLimits limits;
        limits.maxTotalBytes = c.maxTotal;
        limits.freeSpace = [&](const QString& folder) {
            EXPECT_EQ(folder, m_dir.path());
            return c.free;
        };
        // Above the limit: the server's declaration; above the free space: this computer's.
        if (c.free < 0)
            EXPECT_THROW(runRangedTransfer(*client, s_nginx->url(QStringLiteral("/files/f50000")),
                                           target(), {}, limits),
                         TransferError);
        else
            EXPECT_THROW(runRangedTransfer(*client, s_nginx->url(QStringLiteral("/files/f50000")),
                                           target(), {}, limits),
                         LocalFileError);
        EXPECT_FALSE(QFile::exists(target()));
        EXPECT_EQ(s_nginx->requests(1).size(), 1);
    }
    // Exactly the free space fits.
    TransferLimits limits;
    limits.freeSpace = [](const QString&) { return qint64(50000); };
    auto client = quickClient();
    EXPECT_EQ(runRangedTransfer(*client, s_nginx->url(QStringLiteral("/files/f50000")), target(),
                                {}, limits),
              TransferOutcome::Complete);
}

// A target that cannot be created (its folder is a regular file), or that is not a regular
// file (a link, which is not written through, or a FIFO, which is not waited on): nothing is
// fetched and nothing changes where a link points.
TEST_F(TransferTest, TargetCannotBeCreated)
{
    QFile blocker(m_dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString victim = m_dir.filePath(QStringLiteral("victim.txt"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    const QString linked = m_dir.filePath(QStringLiteral("linked.exe.part"));
    ASSERT_TRUE(QFile::link(victim, linked));
    const QString fifo = m_dir.filePath(QStringLiteral("fifo.exe.part"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    const std::pair<QString, LocalFileProblem> cases[] = {
        {m_dir.filePath(QStringLiteral("blocker/module.exe")), LocalFileProblem::NotWritable},
        {linked, LocalFileProblem::InTheWay},
        {fifo, LocalFileProblem::InTheWay},
    };
    for (const auto& [path, problem] : cases) {
        s_nginx->clearRequests();
        auto client = quickClient();
        bool started = false;
        std::optional<LocalFileProblem> reason;
        TransferHooks hooks;
        hooks.started = [&](qint64) { started = true; };
        hooks.notCreated = [&](LocalFileProblem p) { reason = p; };
        EXPECT_EQ(
            runRangedTransfer(*client, s_nginx->url(QStringLiteral("/files/f50000")), path, hooks),
            TransferOutcome::FileNotCreated)
            << path.toStdString();
        EXPECT_EQ(reason, problem) << path.toStdString();
        EXPECT_FALSE(started);
        const auto requests = s_nginx->requests(1);
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].method, QStringLiteral("HEAD"));
    }
    EXPECT_EQ(readAll(victim), QByteArray("keep me"));
}

TEST(TransferRanges, ChunkRangeAndPause)
{
    EXPECT_EQ(chunkRange(0, 50000), QByteArray("0-20239"));
    EXPECT_EQ(chunkRange(40480, 50000), QByteArray("40480-"));
    EXPECT_EQ(chunkRange(0, 20240), QByteArray("0-"));
    EXPECT_EQ(chunkRange(0, 20241), QByteArray("0-20239"));
    EXPECT_EQ(chunkRange(3000000000LL, 3000040480LL), QByteArray("3000000000-3000020239"));
    EXPECT_EQ(emptyChunkPause(1).count(), 100);
    EXPECT_EQ(emptyChunkPause(100).count(), 5000);
}

} // namespace

// The demo's download folder, served by the demo's range helper: every file arrives whole
// through the ranged transfer and verifies against the demo's public key.
TEST(DemoDownload, ServedWithRangesAndSignedWithTheDemoKey)
{
    const QString demo = shopshell::test::sourceDir() + QStringLiteral("/demo");
    LoopbackServer server(QStringLiteral("../../../demo/range_static.py"),
                          {demo + QStringLiteral("/download")});
    QFile keyFile(demo + QStringLiteral("/keys/demo-public.hex"));
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    const QString publicKey = QString::fromLatin1(keyFile.readAll().trimmed());
    QTemporaryDir folder;
    for (const QString& name :
         {QStringLiteral("print.exe"), QStringLiteral("fingersetup.exe"),
          QStringLiteral("SunloginClient.exe"), QStringLiteral("update-xhz.zip")}) {
        SCOPED_TRACE(name.toStdString());
        auto client = quickClient();
        const QString url = server.url(QStringLiteral("/") + name);
        const QString part = folder.filePath(name + kPartSuffix);
        ASSERT_EQ(runRangedTransfer(*client, url, part, {}), TransferOutcome::Complete);
        // The update package is signed for the version the demo's version file names.
        QString signedName;
        if (name == QStringLiteral("update-xhz.zip")) {
            QFile versionFile(demo + QStringLiteral("/download/xver.txt"));
            ASSERT_TRUE(versionFile.open(QIODevice::ReadOnly));
            int version = 0;
            ASSERT_TRUE(parseVersionNumber(versionFile.readAll().trimmed(), version));
            signedName = packageSignedName(version);
        }
        EXPECT_EQ(installVerified(*client, url, folder.path(), name, publicKey, true, signedName),
                  InstallCheck::Verified);
        EXPECT_EQ(readAll(folder.filePath(name)),
                  readAll(demo + QStringLiteral("/download/") + name));
    }
    auto client = quickClient();
    const HttpResponse version = client->get(server.url(QStringLiteral("/xver.txt")), {}, false);
    EXPECT_EQ(version.body, QByteArray("50"));
    // A range past the end and a name outside the folder are refused.
    EXPECT_THROW(client->getRange(server.url(QStringLiteral("/xver.txt")), "5-"), HttpError);
    EXPECT_EQ(client->get(server.url(QStringLiteral("/../range_static.py"))).status, 404);
}
