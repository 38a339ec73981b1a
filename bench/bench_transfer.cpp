// The ranged transfer (HEAD, then 20240-byte range requests over one kept-alive connection)
// against a loopback nginx, beside libcurl doing the same chunked loop by hand (the floor of
// this way of downloading) and one plain GET (reference). Prints throughputs, the ratio to
// the floor and the peak memory of each transfer for 20 MB and 200 MB.
//
//   bench_transfer [--short] [--only ranged|floor|plain [MB]]      (--short: 2 MB, one run)
#include "update/RangedTransfer.h"

#include "BenchOptions.h"
#include "NginxServer.h"

#include <curl/curl.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace shopshell;

namespace {

// Set when a transfer did not deliver the whole file: the benchmark then fails.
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

} // namespace

int main(int argc, char* argv[])
{
    const bool shortRun = bench::takeShortOption(argc, argv);
    QCoreApplication app(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    test::NginxServer nginx;
    QTemporaryDir out;
    const int runs = shortRun ? 1 : 5;
    const std::vector<qint64> sizes =
        shortRun ? std::vector<qint64>{2} : std::vector<qint64>{20, 200};
    // "--only ranged|floor|plain [MB]": one method, one size (for profiling).
    const QStringList args = app.arguments();
    const QString only =
        args.size() > 2 && args[1] == QLatin1String("--only") ? args[2] : QString();
    const qint64 onlySize = args.size() > 3 ? args[3].toLongLong() : 0;

    std::printf("%-8s %-26s %10s %9s %12s %12s\n", "size", "method", "MB/s", "vs floor",
                "peak RSS +MB", "peak RSS MB");
    for (const qint64 megabytes : sizes) {
        if (onlySize && megabytes != onlySize)
            continue;
        const qint64 size = megabytes * 1000 * 1000;
        {
            QByteArray block(1 << 20, '\0');
            for (int i = 0; i < block.size(); ++i)
                block[i] = char((i * 7919) % 251);
            QFile file(nginx.root() + QStringLiteral("/big.bin"));
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            for (qint64 written = 0; written < size;) {
                const qint64 n = std::min<qint64>(block.size(), size - written);
                file.write(block.constData(), n);
                written += n;
            }
        }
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
    curl_global_cleanup();
    return g_failed ? 1 : 0;
}
