// Identification with a gallery of 5,000 templates on libfprint's virtual reader with
// storage: the time from the scan to the answer through the program's reader control,
// beside a minimal program that calls libfprint's identification with the same gallery and
// the same scans (the floor). Goal: within 1.2x of the floor. Also prints the time to load
// the 5,000 templates into the control's gallery. A shop of 100,000: the same through the
// control with a gallery of 100,000 (goal: the answer within 2x of the 5,000's), and the time
// to load it.
//
//   bench_finger_libfprint [--short]     (--short: 200 and 2,000 templates, 3 scans, no
//                                         judgement)
//
// libfprint switches its virtual reader on through FP_VIRTUAL_DEVICE_STORAGE, which this
// benchmark sets for libfprint before the first context looks for readers.
#include <fprint.h>

#include "../tests/finger/VirtualReader.h"
#include "common/Clock.h"
#include "finger/LibfprintEngine.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

constexpr int kTimeoutMs = 30000;

// Hands a command to the reader, handling events until it has taken it.
void send(const test::VirtualReader& reader, const QString& command)
{
    if (!reader.send(command, kTimeoutMs))
        std::fprintf(stderr, "reader did not take: %s\n", qPrintable(command));
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Member ids of equal length, so one enrolled print can be turned into many: the reader
// with storage keeps the finger's id inside the print.
QString memberFinger(int i)
{
    return u"m%1"_s.arg(i, 5, 10, QChar(u'0'));
}

// Templates for `count` fingers, made from one print enrolled on the reader.
std::vector<QByteArray> makeGallery(const QByteArray& enrolled, int count)
{
    std::vector<QByteArray> out;
    const QByteArray first = memberFinger(0).toLatin1();
    const qsizetype at = enrolled.indexOf(first);
    if (at < 0)
        return out;
    for (int i = 0; i < count; ++i) {
        QByteArray print = enrolled;
        print.replace(at, first.size(), memberFinger(i).toLatin1());
        out.push_back(print);
    }
    return out;
}

// The floor: libfprint's identification called directly with the same gallery and scans.
struct Floor
{
    FpContext* context = nullptr;
    FpDevice* device = nullptr;
    GPtrArray* gallery = nullptr;
    bool done = false;
    bool matched = false;

    static void identified(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* self = static_cast<Floor*>(data);
        FpPrint* match = nullptr;
        GError* error = nullptr;
        fp_device_identify_finish(FP_DEVICE(source), result, &match, nullptr, &error);
        self->matched = match != nullptr;
        if (match)
            g_object_unref(match);
        g_clear_error(&error);
        self->done = true;
    }
};

// Identification through the program's reader control: the gallery loaded, then each
// member scanned in turn.
struct ShellRun
{
    std::vector<double> answers; // ms from scan to answer
    double loadSeconds = 0;
    int matches = 0;
};

ShellRun runShell(const test::VirtualReader& reader, const std::vector<QString>& texts,
                  const std::vector<int>& members)
{
    ShellRun run;
    const int galleryCount = int(texts.size());
    auto engine = systemLibfprintReaders().createEngine(systemClock(), {});
    int answered = -2;
    QElapsedTimer clock;
    double last = 0;
    int handle = 0;
    engine->OnCapture = [&](bool, const QString& scan) {
        int score = 8;
        int processed = 0;
        answered = engine->IdentificationInFPCacheDB(handle, scan, score, processed);
        last = double(clock.nsecsElapsed()) / 1e6;
    };
    handle = engine->CreateFPCacheDBEx();
    if (engine->InitEngine() != 0)
        return run;
    for (int m : members)
        send(reader, u"INSERT "_s + memberFinger(m));
    QElapsedTimer load;
    load.start();
    for (int i = 0; i < galleryCount; ++i) {
        if (engine->AddRegTemplateStrToFPCacheDB(handle, i + 1, texts[std::size_t(i)]) != 1)
            std::fprintf(stderr, "template %d refused\n", i);
    }
    run.loadSeconds = double(load.nsecsElapsed()) / 1e9;
    QTest::qWait(300); // the identification starts again with the whole gallery
    for (int m : members) {
        answered = -2;
        clock.start();
        send(reader, u"SCAN "_s + memberFinger(m));
        if (!QTest::qWaitFor([&answered] { return answered != -2; }, kTimeoutMs))
            std::fprintf(stderr, "no answer\n");
        run.answers.push_back(last);
        run.matches += answered == m + 1 ? 1 : 0;
        QTest::qWait(20); // the next scan is awaited again
    }
    engine->CancelCapture();
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    const bool isShort = argc > 1 && std::strcmp(argv[1], "--short") == 0;
    QTemporaryDir socketDir;
    const test::VirtualReader reader(socketDir.filePath(u"reader"_s));
    qputenv("FP_VIRTUAL_DEVICE_STORAGE", reader.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    const int galleryCount = isShort ? 200 : 5000;
    const int rounds = isShort ? 3 : 41;

    // One print from the reader, enrolled through the control.
    QString enrolledText;
    {
        auto engine = systemLibfprintReaders().createEngine(systemClock(), {});
        if (!engine || engine->InitEngine() != 0) {
            std::fprintf(stderr, "no virtual reader\n");
            return 1;
        }
        bool done = false;
        engine->OnEnrollToFile = [&done](bool) { done = true; };
        engine->BeginEnroll();
        for (int i = 0; i < engine->EnrollCount(); ++i)
            send(reader, u"SCAN "_s + memberFinger(0));
        if (!QTest::qWaitFor([&done] { return done; }, kTimeoutMs))
            std::fprintf(stderr, "enrollment did not end\n");
        enrolledText = engine->GetTemplateAsStringEx(u"9"_s);
        engine->CancelCapture();
    }
    const std::vector<QByteArray> prints =
        makeGallery(QByteArray::fromBase64(enrolledText.toLatin1()), galleryCount);
    if (int(prints.size()) != galleryCount) {
        std::fprintf(stderr, "could not make the gallery\n");
        return 1;
    }
    std::vector<QString> texts;
    for (const QByteArray& p : prints)
        texts.push_back(QString::fromLatin1(p.toBase64()));

    // The scanned fingers: spread over the gallery; the reader holds the prints it scans.
    std::vector<int> members;
    for (int r = 0; r < rounds; ++r)
        members.push_back((r * 7919 + 13) % galleryCount);

    // The program's reader control.
    const ShellRun shellRun = runShell(reader, texts, members);
    const std::vector<double>& shell = shellRun.answers;
    const double loadSeconds = shellRun.loadSeconds;
    const int shellMatches = shellRun.matches;
    QTest::qWait(200); // the control's reader closes

    // The floor: a context of its own, the same gallery, the same scans.
    std::vector<double> floor;
    int floorMatches = 0;
    {
        Floor f;
        f.context = fp_context_new();
        GPtrArray* devices = fp_context_get_devices(f.context);
        f.device = devices && devices->len ? FP_DEVICE(g_ptr_array_index(devices, 0)) : nullptr;
        if (!f.device || !fp_device_open_sync(f.device, nullptr, nullptr))
            return 1;
        f.gallery = g_ptr_array_new_with_free_func(g_object_unref);
        for (const QByteArray& p : prints) {
            FpPrint* print = fp_print_deserialize(reinterpret_cast<const guchar*>(p.constData()),
                                                  gsize(p.size()), nullptr);
            if (g_object_is_floating(print))
                g_object_ref_sink(print);
            g_ptr_array_add(f.gallery, print);
        }
        for (int m : members)
            send(reader, u"INSERT "_s + memberFinger(m));
        for (int m : members) {
            f.done = false;
            fp_device_identify(f.device, f.gallery, nullptr, nullptr, nullptr, nullptr,
                               &Floor::identified, &f);
            QElapsedTimer clock;
            clock.start();
            send(reader, u"SCAN "_s + memberFinger(m));
            if (!QTest::qWaitFor([&f] { return f.done; }, kTimeoutMs))
                std::fprintf(stderr, "no answer (floor)\n");
            floor.push_back(double(clock.nsecsElapsed()) / 1e6);
            floorMatches += f.matched ? 1 : 0;
            QTest::qWait(20);
        }
        fp_device_close_sync(f.device, nullptr, nullptr);
        g_ptr_array_unref(f.gallery);
        g_object_unref(f.context);
    }

    // A shop of 100,000: the same through the control with the larger gallery.
    const int bigCount = isShort ? 2000 : 100000;
    std::vector<QString> bigTexts;
    {
        const std::vector<QByteArray> bigPrints =
            makeGallery(QByteArray::fromBase64(enrolledText.toLatin1()), bigCount);
        for (const QByteArray& p : bigPrints)
            bigTexts.push_back(QString::fromLatin1(p.toBase64()));
    }
    std::vector<int> bigMembers;
    for (int r = 0; r < rounds; ++r)
        bigMembers.push_back((r * 7919 + 13) % bigCount);
    QTest::qWait(200);
    const ShellRun big = runShell(reader, bigTexts, bigMembers);
    QTest::qWait(200);

    const double s = median(shell);
    const double fl = median(floor);
    const double b = median(big.answers);
    std::printf("libfprint identification, gallery of %d, virtual reader with storage, %d scans\n",
                galleryCount, rounds);
    std::printf("  load %d templates into the gallery: %.3f s\n", galleryCount, loadSeconds);
    std::printf("  scan to answer, median: shell %.3f ms (%d/%d found), floor %.3f ms (%d/%d "
                "found), ratio %.2fx (goal <= 1.2x)\n",
                s, shellMatches, rounds, fl, floorMatches, rounds, fl > 0 ? s / fl : 0.0);
    std::printf("  gallery of %d: load %.3f s; scan to answer, median %.3f ms (%d/%d found) = "
                "%.2fx the %d (goal <= 2x)\n",
                bigCount, big.loadSeconds, b, big.matches, rounds, s > 0 ? b / s : 0.0,
                galleryCount);
    if (isShort)
        return 0;
    return shellMatches == rounds && floorMatches == rounds && big.matches == rounds ? 0 : 1;
}
