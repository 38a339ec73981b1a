// Times the photo windows' work on the test-pattern camera: from "拍照" to the Base64 text
// of the face capture window, from "确定" to the text of the photo window, and opening a
// large JPEG file into the photo frame. Prints medians (goal: 30 ms or less each).
//
//   bench_photo [--short]      (--short: each step once)

#include "BenchOptions.h"

#include "common/Dialogs.h"
#include "photo/JpegCodec.h"
#include "photo/PhotoWindows.h"
#include "photo/TForm_Face.h"
#include "photo/TForm_FaceVerf.h"
#include "photo/TestPattern.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

// Stands in for the user's replies: an information or error text is printed to stderr as
// unexpected, and every question is answered Ok, so no modal box can stop a timed click.
class QuietDialogs final : public IDialogs
{
public:
    void information(const QString& text, const QString&) override { report(text); }
    void error(const QString& text, const QString&) override { report(text); }
    Answer question(const QString&, Buttons, const QString&) override { return Answer::Ok; }

private:
    static void report(const QString& text)
    {
        std::fprintf(stderr, "unexpected message: %s\n", qPrintable(text));
    }
};

// The figures come from sorting the vector and taking the entry at index q*(n-1), cut down to an
// integer. With n=200, the median is index 99 (from 99.5) and p90 is index 179 (from 179.1). With
// n=1, all three figures are the one value.
void printFigures(const char* what, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
    std::printf("%-48s median %7.2f ms   p90 %7.2f ms   min %7.2f ms   (n=%zu)\n", what, at(0.5),
                at(0.9), ms.front(), ms.size());
}

// The camera string and file path are captured by value. Each createVideo call opens a new
// capture, and the picture chooser ignores its parent and returns the fixed path, which is empty
// unless given.
PhotoServices servicesFor(IDialogs& dialogs, const QString& camera, const QString& file = {})
{
    PhotoServices s;
    s.dialogs = &dialogs;
    s.createVideo = [camera] { return createVideoCapture(camera); };
    s.choosePictureFile = [file](QWidget*) { return file; };
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    const bool shortRun = bench::takeShortOption(argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QuietDialogs dialogs;
    const int kRuns = shortRun ? 1 : 200;

    for (const QString& camera : {u"testpattern"_s, u"testpattern:1280x720"_s}) {
        std::vector<double> ms;
        for (int i = 0; i < kRuns; ++i) {
            // The window is built before the timer starts, so only the click is measured, and each
            // round gets its own window and capture.
            TForm_FaceVerf form(servicesFor(dialogs, camera));
            QElapsedTimer timer;
            timer.start();
            form.Btn_Cap->click();
            const qint64 ns = timer.nsecsElapsed();
            // A result of 1 with a non-empty Base64 text counts as success. The check runs after
            // the time is taken, so it is not in the figure.
            if (form.result() != 1 || form.m_strBase64.isEmpty()) {
                std::fprintf(stderr, "face capture failed\n");
                return 1;
            }
            ms.push_back(ns / 1e6);
        }
        printFigures(qPrintable(u"face capture: 拍照 to Base64 (%1)"_s.arg(camera)), ms);
    }

    for (const QString& camera : {u"testpattern"_s, u"testpattern:1280x720"_s}) {
        std::vector<double> capture;
        std::vector<double> accept;
        for (int i = 0; i < kRuns; ++i) {
            TForm_Face form(servicesFor(dialogs, camera));
            QElapsedTimer timer;
            timer.start();
            form.Btn_Cap->click();
            capture.push_back(timer.nsecsElapsed() / 1e6);
            // start() resets the same timer, so the second figure covers only the 确定 click and not
            // the capture before it.
            timer.start();
            form.RzBitBtn1->click();
            accept.push_back(timer.nsecsElapsed() / 1e6);
            if (form.result() != 1 || form.m_strBase64.isEmpty()) {
                std::fprintf(stderr, "photo window failed\n");
                return 1;
            }
        }
        printFigures(qPrintable(u"photo window: 拍照 to frame (%1)"_s.arg(camera)), capture);
        printFigures(qPrintable(u"photo window: 确定 to Base64 (%1)"_s.arg(camera)), accept);
    }

    // Opening a 4000 x 3000 camera picture (the decoder scales it down on the way in).
    QTemporaryDir dir;
    // The image tiles the test pattern every 1280x1024 pixels, three bytes per pixel. Each row
    // starts at y*stride(), and the buffer holds stride() bytes times 3000 rows.
    RgbImage big;
    big.width = 4000;
    big.height = 3000;
    big.rgb.resize(big.stride() * 3000);
    for (int y = 0; y < big.height; ++y) {
        for (int x = 0; x < big.width; ++x) {
            const auto c = testPatternColour(x % 1280, y % 1024);
            std::copy(c.begin(), c.end(), big.rgb.begin() + (y * big.stride() + x * 3));
        }
    }
    QByteArray jpeg;
    if (!encodeJpeg(big, 90, &jpeg)) {
        return 1;
    }
    const QString path = dir.filePath(u"big.jpg"_s);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size()) {
        return 1;
    }
    file.close();
    std::vector<double> open;
    for (int i = 0; i < (shortRun ? 1 : 50); ++i) {
        // The camera is "none", and the chooser hands back the big JPEG when N1 is triggered.
        TForm_Face form(servicesFor(dialogs, u"none"_s, path));
        QElapsedTimer timer;
        timer.start();
        form.N1->trigger();
        open.push_back(timer.nsecsElapsed() / 1e6);
        // 426 x 320 keeps the 4:3 shape of the source: the factor that takes 3000 rows to 320
        // takes 4000 columns to about 426.7.
        if (form.Image2.size() != QSize(426, 320)) {
            std::fprintf(stderr, "opening failed\n");
            return 1;
        }
    }
    printFigures("photo window: 打开照片 4000x3000 JPEG to frame", open);
    return 0;
}
