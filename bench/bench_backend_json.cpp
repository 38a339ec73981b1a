// The backend JSON reader beside Qt's QJsonDocument on the same answers: a 4 MB answer of
// small numbers (the worst shape for a reader that keeps one node per value), a 4 MB change
// list, and a change list of 100,000 elements read as it arrives in pieces of 16 KB. For
// each: the time to read it and walk its "data", and the memory held by the answer and what
// was read of it, measured as the growth of the heap in use (glibc's mallinfo2).
// Goal: any answer within its cap held in at most 10x its size.
// `--short`: one round at a tenth of the sizes, nothing judged.
#include "BenchOptions.h"

#include "common/BackendJson.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <malloc.h>

#include <algorithm>
#include <cstdio>

using namespace shopshell;

namespace {

double heapMb()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double seconds(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

QByteArray numbers(qsizetype bytes)
{
    QByteArray out = "{\"code\":\"1\",\"msg\":\"\",\"data\":[";
    out.reserve(bytes + 16);
    for (int i = 0; out.size() < bytes - 4; ++i) {
        if (i > 0)
            out += ',';
        out += char('0' + i % 10);
    }
    return out + "]}";
}

QByteArray changeList(int count, qsizetype maxBytes = -1)
{
    QByteArray out = "{\"code\":\"1\",\"msg\":\"\",\"data\":[";
    for (int i = 1; i <= count && (maxBytes < 0 || out.size() < maxBytes - 120); ++i) {
        if (i > 1)
            out += ',';
        const QByteArray n = QByteArray::number(i);
        out += "{\"userid\":\"" + n + "\",\"userlb\":\"1\",\"fingername\":\"finger/" + n + "/" + n +
               ".tpl\",\"version\":" + n + "}";
    }
    return out + "]}";
}

struct Figures
{
    double seconds = 1e9;
    double heldMb = 0;
    qsizetype values = 0;
};

// JsonObject: parse, then every element of "data" read as the callers read it.
Figures readerFigures(const QByteArray& answer, bool objects, int rounds)
{
    Figures f;
    for (int round = 0; round < rounds; ++round) {
        // Timed without the heap figures (mallinfo2 walks the heap), then measured.
        for (const bool measured : {false, true}) {
            const double before = measured ? heapMb() : 0;
            QElapsedTimer t;
            t.start();
            const JsonObject json = JsonObject::parse(answer);
            double held = measured ? heapMb() - before : 0;
            qsizetype values = 0;
            if (objects) {
                const std::vector<JsonObject> elements = json.objects(QStringLiteral("data"));
                for (const JsonObject& e : elements)
                    values += e.text(QStringLiteral("userid")).size() > 0 ? 1 : 0;
                if (measured)
                    held = std::max(held, heapMb() - before);
            } else {
                values = json.texts(QStringLiteral("data")).size();
            }
            if (measured) {
                f.heldMb = std::max(f.heldMb, held);
            } else {
                f.seconds = std::min(f.seconds, seconds(t));
                f.values = values;
            }
        }
    }
    return f;
}

Figures qtFigures(const QByteArray& answer, bool objects, int rounds)
{
    Figures f;
    for (int round = 0; round < rounds; ++round) {
        const double before = heapMb();
        {
            const QJsonDocument held = QJsonDocument::fromJson(answer);
            f.heldMb = std::max(f.heldMb, heapMb() - before);
        }
        QElapsedTimer t;
        t.start();
        const QJsonDocument doc = QJsonDocument::fromJson(answer);
        const QJsonArray data = doc.object().value(QStringLiteral("data")).toArray();
        qsizetype values = 0;
        for (const auto& v : data) {
            if (objects)
                values += v.toObject().value(QStringLiteral("userid")).toString().isEmpty() ? 0 : 1;
            else
                values += v.isDouble() ? 1 : 0;
        }
        f.seconds = std::min(f.seconds, seconds(t));
        f.values = values;
    }
    return f;
}

// The streaming reader over pieces of 16 KB; held: the most the heap grew while reading.
Figures streamFigures(const QByteArray& answer, int rounds)
{
    Figures f;
    for (int round = 0; round < rounds; ++round) {
        const double before = heapMb();
        double peak = 0;
        qsizetype values = 0;
        QElapsedTimer t;
        t.start();
        JsonStreamReader reader(QStringLiteral("data"), [&](const JsonObject& e) {
            values += e.text(QStringLiteral("userid")).size() > 0 ? 1 : 0;
            if (values % 1000 == 0)
                peak = std::max(peak, heapMb() - before);
        });
        constexpr qsizetype kPiece = 16 * 1024;
        for (qsizetype at = 0; at < answer.size(); at += kPiece)
            reader.feed(QByteArrayView(answer).sliced(at, std::min(kPiece, answer.size() - at)));
        reader.finish();
        f.seconds = std::min(f.seconds, seconds(t));
        f.heldMb = std::max(f.heldMb, peak);
        f.values = values;
    }
    return f;
}

void print(const char* what, const QByteArray& answer, const Figures& f, bool judged)
{
    const double mb = double(answer.size()) / (1024.0 * 1024.0);
    std::printf("  %-44s %8.3f s  %9lld values  held %7.1f MB = %5.1fx the answer%s\n", what,
                f.seconds, (long long)f.values, f.heldMb + mb, (f.heldMb + mb) / mb,
                judged
                    ? ((f.heldMb + mb) / mb <= 10 ? " (goal <= 10: met)" : " (goal <= 10: NOT met)")
                    : "");
}

} // namespace

int main(int argc, char** argv)
{
    const bool shortRun = bench::takeShortOption(argc, argv);
    const int rounds = shortRun ? 1 : 3;
    const qsizetype cap = shortRun ? 400 * 1024 : 4 * 1024 * 1024;
    const int listed = shortRun ? 10000 : 100000;

    const QByteArray small = numbers(cap);
    const QByteArray list4 = changeList(1 << 30, cap);
    const QByteArray list = changeList(listed);

    std::printf("best of %d; held = the answer's text plus what the reader keeps of it\n", rounds);
    std::printf("answer of small numbers, %.1f MB:\n", double(small.size()) / 1048576.0);
    print("JsonObject (parse, texts: a QString each)", small, readerFigures(small, false, rounds),
          true);
    print("QJsonDocument (parse, walk)", small, qtFigures(small, false, rounds), false);
    std::printf("change list of %.1f MB:\n", double(list4.size()) / 1048576.0);
    print("JsonObject (parse, objects)", list4, readerFigures(list4, true, rounds), true);
    print("JsonStreamReader (16 KB pieces)", list4, streamFigures(list4, rounds), true);
    print("QJsonDocument", list4, qtFigures(list4, true, rounds), false);
    std::printf("change list of %d elements, %.1f MB, read as it arrives:\n", listed,
                double(list.size()) / 1048576.0);
    print("JsonStreamReader (16 KB pieces)", list, streamFigures(list, rounds), false);
    print("QJsonDocument (whole)", list, qtFigures(list, true, rounds), false);
    return 0;
}
