// The ranged transfer (HEAD, then 20240-byte range requests, several in flight on kept-alive
// connections):
//  1. against a loopback nginx, beside libcurl doing the chunked loop one range at a time by
//     hand and one plain GET, for 20 MB and 200 MB;
//  2. over the link simulator (20 Mbit/s each way, 20 ms and 50 ms round trip) in front of the
//     same nginx, beside one plain GET of the whole file through the same simulator (the floor
//     a single connection gets; goal: at least 0.8x its throughput) and the transfer with one
//     piece at a time (the sequential figure of before). Each transfer runs in a process of its
//     own that runs the transfer code alone, which reports its peak memory above its start
//     (goal: within 5 MB); and the time from "取消" (the client's cancel flag) to the
//     transfer's return with pieces in flight (goal: 0.5 s).
// "--short": one round, small sizes, no goals judged.
#include "update/RangedTransfer.h"

#include "NginxServer.h"

#include <curl/curl.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace shopshell;

namespace {

// A transfer that did not deliver the whole file fails the benchmark.
bool g_failed = false;

// Resident set size figures of this process, in kB ("VmRSS", "VmHWM").
long procStatus(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

// Resets the peak RSS to the current RSS (Linux: "5" to clear_refs).
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

size_t writeToFile(char* data, size_t size, size_t count, void* file)
{
    return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

void curlChunkedLoop(const std::string& url, qint64 total, const std::string& target)
{
    CURL* curl = curl_easy_init();
    FILE* out = std::fopen(target.c_str(), "wb");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    for (qint64 position = 0; position < total;) {
        const std::string range = chunkRange(position, total).toStdString();
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        if (curl_easy_perform(curl) != CURLE_OK)
            break;
        curl_off_t got = 0;
        curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &got);
        position += got;
    }
    std::fclose(out);
    curl_easy_cleanup(curl);
}

void curlPlainGet(const std::string& url, const std::string& target)
{
    CURL* curl = curl_easy_init();
    FILE* out = std::fopen(target.c_str(), "wb");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    curl_easy_perform(curl);
    std::fclose(out);
    curl_easy_cleanup(curl);
}

struct Figure
{
    double seconds = 0;
    long peakKb = 0;    // peak RSS above the RSS at the start of the run
    long peakAbsKb = 0; // peak RSS of the process during the run
};

template <typename F> Figure measure(F&& run, const QString& target, qint64 expected)
{
    QFile::remove(target);
    const long before = procStatus("VmRSS");
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    run();
    Figure figure;
    figure.seconds = double(timer.nsecsElapsed()) / 1e9;
    figure.peakAbsKb = procStatus("VmHWM");
    figure.peakKb = figure.peakAbsKb - before;
    if (QFile(target).size() != expected) {
        std::fprintf(stderr, "wrong size: %lld\n", static_cast<long long>(QFile(target).size()));
        g_failed = true;
    }
    return figure;
}

Figure best(std::vector<Figure> runs)
{
    std::sort(runs.begin(), runs.end(),
              [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
    Figure out = runs.front();
    for (const auto& r : runs)
        out.peakKb = std::max(out.peakKb, r.peakKb);
    for (const auto& r : runs)
        out.peakAbsKb = std::max(out.peakAbsKb, r.peakAbsKb);
    return out;
}

// A file of `size` bytes under nginx's root.
void writeServedFile(test::NginxServer& nginx, const QString& path, qint64 size)
{
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 7919) % 251);
    QFile file(nginx.root() + path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    for (qint64 written = 0; written < size;) {
        const qint64 n = std::min<qint64>(block.size(), size - written);
        file.write(block.constData(), n);
        written += n;
    }
}

// The link simulator in front of `port`: started as a child, stopped with the object.
class LinkSimulator
{
public:
    LinkSimulator(quint16 port, int rttMs, int rateMbit)
    {
        m_process.setProgram(QStringLiteral("python3"));
        m_process.setArguments({QString::fromUtf8(SHOPSHELL_LINK_SIMULATOR),
                                QStringLiteral("--target-port"), QString::number(port),
                                QStringLiteral("--rtt-ms"), QString::number(rttMs),
                                QStringLiteral("--rate-mbit"), QString::number(rateMbit)});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        while (m_process.state() != QProcess::NotRunning && !m_process.canReadLine())
            m_process.waitForReadyRead(20000);
        m_port = m_process.readLine().trimmed().toUShort();
        if (!m_port) {
            std::fprintf(stderr, "link simulator did not start\n");
            std::exit(1);
        }
    }
    ~LinkSimulator()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    QString url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

// One ranged transfer in a process of its own (this program with "--transfer-alone"), which
// runs nothing but the transfer code and reports its time and memory.
struct AloneFigure
{
    double seconds = -1;
    long startKb = 0; // RSS after set-up, before the transfer
    long peakKb = 0;  // peak RSS during the transfer
};

AloneFigure transferAlone(const QString& url, const QString& target, int inFlight)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--transfer-alone"), url, target, QString::number(inFlight)});
    child.waitForFinished(-1);
    AloneFigure figure;
    const QList<QByteArray> words = child.readAllStandardOutput().trimmed().split(' ');
    if (words.size() == 3) {
        figure.seconds = words[0].toDouble();
        figure.startKb = words[1].toLong();
        figure.peakKb = words[2].toLong();
    }
    return figure;
}

// The child's side: one transfer, then "<seconds> <start kB> <peak kB>" on stdout.
int runTransferAlone(const QString& url, const QString& target, int inFlight)
{
    auto client = createHttpClient();
    TransferLimits limits;
    limits.maxInFlight = inFlight;
    QFile::remove(target);
    const long start = procStatus("VmRSS");
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    const TransferOutcome outcome = runRangedTransfer(*client, url, target, {}, limits);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const long peak = procStatus("VmHWM");
    if (outcome != TransferOutcome::Complete)
        return 1;
    std::printf("%.3f %ld %ld\n", seconds, start, peak);
    return 0;
}

// The time from raising the cancel flag ("取消") to the transfer's return, in the middle of a
// transfer over `url` with pieces in flight.
double stopSeconds(const QString& url, const QString& target)
{
    HttpOptions options;
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    auto client = createHttpClient(options);
    // Raised from another thread, as the window's thread does, while pieces are in flight.
    std::atomic<qint64> raisedAtNs{-1};
    QElapsedTimer clock;
    clock.start();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        raisedAtNs = clock.nsecsElapsed();
        options.cancel->store(true);
    });
    runRangedTransfer(*client, url, target, {});
    const qint64 returnedNs = clock.nsecsElapsed();
    canceller.join();
    return double(returnedNs - raisedAtNs) / 1e9;
}

// Over the link simulator: plain GET floor, the transfer as it is, one piece at a time.
bool linkSection(test::NginxServer& nginx, const QString& outDir, qint64 size, bool isShort)
{
    std::printf("\nOver the link simulator (20 Mbit/s each way), %lld MB; goal >= 0.80x the "
                "plain GET, peak RSS within 5 MB of the start\n",
                static_cast<long long>(size / 1000000));
    std::printf("%-7s %-34s %9s %10s %13s\n", "RTT", "method", "MB/s", "vs GET", "peak RSS +MB");
    bool met = true;
    const QString target = outDir + QStringLiteral("/link.part");
    for (const int rtt : {20, 50}) {
        LinkSimulator link(nginx.port(), rtt, 20);
        const QString url = link.url(QStringLiteral("/big.bin"));
        const std::string u = url.toStdString();
        const std::string t = target.toStdString();
        // Warm: the proxy and the page cache.
        curlPlainGet(link.url(QStringLiteral("/small.bin")).toStdString(), t);

        const Figure plain = measure([&] { curlPlainGet(u, t); }, target, size);
        const AloneFigure parallel = transferAlone(url, target, TransferLimits{}.maxInFlight);
        const AloneFigure sequential = transferAlone(url, target, 1);
        const double plainMbps = double(size) / 1e6 / plain.seconds;
        const auto row = [&](const char* name, double seconds, double peakMb) {
            const double mbps = seconds > 0 ? double(size) / 1e6 / seconds : 0;
            std::printf("%-7s %-34s %9.2f %9.2fx", (std::to_string(rtt) + " ms").c_str(), name,
                        mbps, mbps / plainMbps);
            if (peakMb >= 0)
                std::printf(" %13.2f", peakMb);
            std::printf("\n");
            return mbps / plainMbps;
        };
        row("plain GET, one connection (floor)", plain.seconds, -1);
        const double ratio = row("ranged transfer, 12 in flight", parallel.seconds,
                                 double(parallel.peakKb - parallel.startKb) / 1024.0);
        row("ranged transfer, one at a time", sequential.seconds,
            double(sequential.peakKb - sequential.startKb) / 1024.0);
        const double stop = stopSeconds(url, target);
        std::printf("%-7s %-34s %8.3f s (goal 0.5 s)\n", (std::to_string(rtt) + " ms").c_str(),
                    "\"取消\" with pieces in flight", stop);
        if (parallel.seconds < 0 || ratio < 0.8 || parallel.peakKb - parallel.startKb > 5 * 1024 ||
            stop < 0 || stop > 0.5)
            met = false;
    }
    if (!isShort)
        std::printf("goals %s\n", met ? "met" : "NOT met");
    return met;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == QLatin1String("--transfer-alone"))
        return runTransferAlone(args[2], args[3], args[4].toInt());
    const bool isShort = args.contains(QLatin1String("--short"));
    test::NginxServer nginx;
    QTemporaryDir out;
    const int runs = isShort ? 1 : 5;
    // "--only ranged|floor|plain [MB]": one method, one size (for profiling).
    const QString only =
        args.size() > 2 && args[1] == QLatin1String("--only") ? args[2] : QString();
    const qint64 onlySize = args.size() > 3 ? args[3].toLongLong() : 0;

    std::printf("%-8s %-26s %10s %9s %12s %12s\n", "size", "method", "MB/s", "vs floor",
                "peak RSS +MB", "peak RSS MB");
    const std::vector<qint64> sizes =
        isShort ? std::vector<qint64>{2} : std::vector<qint64>{20, 200};
    for (const qint64 megabytes : sizes) {
        if (onlySize && megabytes != onlySize)
            continue;
        const qint64 size = megabytes * 1000 * 1000;
        writeServedFile(nginx, QStringLiteral("/big.bin"), size);
        const QString url = nginx.url(QStringLiteral("/big.bin"));
        const QString target = out.filePath(QStringLiteral("big.part"));
        curlPlainGet(url.toStdString(), target.toStdString()); // warm the page cache

        std::vector<Figure> ranged;
        std::vector<Figure> floor;
        std::vector<Figure> plain;
        for (int i = 0; i < runs; ++i) {
            if (!only.isEmpty()) {
                const std::string u = url.toStdString();
                const std::string t = target.toStdString();
                if (only == QLatin1String("ranged")) {
                    auto client = createHttpClient();
                    runRangedTransfer(*client, url, target, {});
                } else if (only == QLatin1String("floor")) {
                    curlChunkedLoop(u, size, t);
                } else {
                    curlPlainGet(u, t);
                }
                continue;
            }
            ranged.push_back(measure(
                [&] {
                    auto client = createHttpClient();
                    runRangedTransfer(*client, url, target, {});
                },
                target, size));
            floor.push_back(
                measure([&] { curlChunkedLoop(url.toStdString(), size, target.toStdString()); },
                        target, size));
            plain.push_back(measure([&] { curlPlainGet(url.toStdString(), target.toStdString()); },
                                    target, size));
        }
        if (!only.isEmpty())
            continue;
        const Figure r = best(ranged);
        const Figure f = best(floor);
        const Figure p = best(plain);
        const auto row = [&](const char* name, const Figure& fig) {
            const double mbps = double(size) / 1e6 / fig.seconds;
            const double floorMbps = double(size) / 1e6 / f.seconds;
            std::printf("%-8s %-26s %10.1f %8.2fx %12.2f %12.1f\n",
                        (std::to_string(megabytes) + " MB").c_str(), name, mbps, mbps / floorMbps,
                        double(fig.peakKb) / 1024.0, double(fig.peakAbsKb) / 1024.0);
        };
        row("ranged transfer", r);
        row("curl chunked loop (floor)", f);
        row("curl plain GET", p);
    }
    std::printf("(best of %d runs each; %lld-byte chunks; peak RSS above the RSS at start)\n", runs,
                static_cast<long long>(kTransferChunkBytes));
    if (only.isEmpty()) {
        const qint64 linkSize = (isShort ? 2 : 20) * qint64(1000 * 1000);
        writeServedFile(nginx, QStringLiteral("/big.bin"), linkSize);
        writeServedFile(nginx, QStringLiteral("/small.bin"), 1000);
        linkSection(nginx, out.path(), linkSize, isShort);
    }
    curl_global_cleanup();
    return g_failed ? 1 : 0;
}
