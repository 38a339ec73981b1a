// The photo window and the face capture window, driven like a person would, with the
// test-pattern camera (and a scripted camera where a fault is needed).

#include "FakeDialogs.h"
#include "JpegMarkers.h"

#include "photo/JpegCodec.h"
#include "photo/PhotoGeometry.h"
#include "photo/PhotoWindows.h"
#include "photo/TForm_Face.h"
#include "photo/TForm_FaceVerf.h"
#include "photo/TestPattern.h"
#include "shell/QtDialogs.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <cstring>

using namespace Qt::StringLiterals;
using namespace shopshell;
using namespace shopshell::test;

namespace {

// A camera whose faults a test chooses; otherwise it behaves like the test-pattern one.
class ScriptedCamera final : public IVideoCapture
{
public:
    // Drives the photo window and the face capture window through clicks, menu actions and mouse
    // drags. It checks layout, button states, cursors, the cropped photo and the base64 JPEG each
    // window leaves in m_strBase64. Each window gets a PhotoServices bundle in which FakeDialogs
    // records every message and choosePictureFile hands back m_nextFile. In that bundle,
    // createVideo builds either the cameras named by a setting string or a ScriptedCamera that
    // logs its calls and fails where a test says. Results are decoded and checked with fitPattern,
    // which reads the test pattern's coordinates back out of each pixel. init clears the shared
    // recorder, file name and camera pointer before every test.
    QStringList names{u"Camera A"_s};
    // Device indexes whose bindSource fails, writing the camera's message into error.
    QList<int> bindFailsFor;
    // play fails while the currently bound index is listed here.
    QList<int> playFailsFor;
    bool grabFails = false;
    // The picture a grab returns, 640 x 480 by default; a test can replace it with a real pattern
    // frame.
    QImage frame = QImage(640, 480, QImage::Format_RGB888);
    // Every reset, bind, render and play call in order, for comparison against the exact sequence
    // a window should make.
    QStringList calls;

    QStringList deviceNames() const override { return names; }
    void reset() override
    {
        calls.append(u"reset"_s);
        // reset forgets the binding, so a later play is judged against index -1.
        m_bound = -1;
    }
    bool bindSource(int index, QString* error) override
    {
        calls.append(u"bind %1"_s.arg(index));
        if (bindFailsFor.contains(index)) {
            *error = u"camera %1 is busy"_s.arg(index);
            return false;
        }
        m_bound = index;
        return true;
    }
    bool renderPreview(QWidget*, QString*) override
    {
        calls.append(u"render"_s);
        return true;
    }
    bool play() override
    {
        calls.append(u"play"_s);
        return !playFailsFor.contains(m_bound);
    }
    // With grabFails set, a grab returns a null QImage, which the windows must treat as no frame.
    QImage grabFrame() override { return grabFails ? QImage() : frame; }
    void setErrorHandler(std::function<void(const QString&)>) override {}

private:
    int m_bound = -1;
};

// QImage rows are padded to 4-byte boundaries, so pixels are copied one row of image.stride()
// bytes at a time rather than as one block.
QImage toQImage(const RgbImage& image)
{
    QImage out(image.width, image.height, QImage::Format_RGB888);
    for (int y = 0; y < image.height; ++y) {
        std::memcpy(out.scanLine(y), image.pixel(0, y), image.stride());
    }
    return out;
}

RgbImage toRgb(const QImage& source)
{
    // Converting first guarantees three bytes per pixel, whatever format the window's picture is
    // in.
    const QImage image = source.convertToFormat(QImage::Format_RGB888);
    RgbImage out;
    out.width = image.width();
    out.height = image.height();
    out.rgb.resize(out.stride() * static_cast<std::size_t>(out.height));
    for (int y = 0; y < out.height; ++y) {
        std::memcpy(out.rgb.data() + out.stride() * static_cast<std::size_t>(y),
                    image.constScanLine(y), out.stride());
    }
    return out;
}

// Mean offset and largest distance between the coordinates the pixels encode and the ones
// `expected` gives, leaving out pixels beside the pattern's 256-pixel steps.
struct PatternFit
{
    double meanX = 0, meanY = 0, maxDist = 0;
    int samples = 0, coarseMismatches = 0;
};

// Same measure as the core tests use. The mean signed error shows a shift, maxDist gives the worst
// single-axis error, and coarseMismatches counts readings that land in the wrong 256-pixel band.
template <typename Map> PatternFit fitPattern(const RgbImage& image, Map expected)
{
    PatternFit f;
    auto nearStep = [](double v) {
        const double m = std::fmod(v, 256.0);
        return m < 6 || m > 250;
    };
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const auto [ex, ey] = expected(x, y);
            if (nearStep(ex) || nearStep(ey)) {
                continue;
            }
            const PatternReading r = readTestPattern(image.pixel(x, y), ex, ey);
            f.meanX += r.x - ex;
            f.meanY += r.y - ey;
            f.maxDist = std::max({f.maxDist, std::abs(r.x - ex), std::abs(r.y - ey)});
            f.coarseMismatches += r.coarseMatches ? 0 : 1;
            ++f.samples;
        }
    }
    if (f.samples) {
        f.meanX /= f.samples;
        f.meanY /= f.samples;
    }
    return f;
}

} // namespace

// One Qt Test object holds the recorder, the temporary directory and the next file name that all
// test functions share.
class PhotoWindowsTest : public QObject
{
    Q_OBJECT

private:
    FakeDialogs m_dialogs;
    QTemporaryDir m_dir;
    QString m_nextFile;
    // Set by the scriptedServices factory whenever a window creates its camera; init nulls it, and
    // it must not be used once that window is gone.
    ScriptedCamera* m_scripted = nullptr; // owned by the window that asked for it

    // The setting string is captured by value and handed to createVideoCapture whenever a window
    // asks for a camera. choosePictureFile returns whatever m_nextFile holds when the menu action
    // runs, so a test sets it before triggering N1.
    PhotoServices services(const QString& cameraSetting)
    {
        PhotoServices s;
        s.dialogs = &m_dialogs;
        s.createVideo = [cameraSetting] { return createVideoCapture(cameraSetting); };
        s.choosePictureFile = [this](QWidget*) { return m_nextFile; };
        return s;
    }

    // Starts from services with an empty setting, then replaces createVideo. Each window then gets
    // a fresh ScriptedCamera, configured by setup before the window sees it, and m_scripted points
    // at the newest one.
    PhotoServices scriptedServices(std::function<void(ScriptedCamera&)> setup)
    {
        PhotoServices s = services({});
        s.createVideo = [this, setup] {
            auto camera = std::make_unique<ScriptedCamera>();
            setup(*camera);
            m_scripted = camera.get();
            return std::unique_ptr<IVideoCapture>(std::move(camera));
        };
        return s;
    }

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        // qFatal ends the whole run, since every check after an unwritten file would test nothing.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            qFatal("cannot write the test file");
        }
        return path;
    }

    QString writePatternJpeg(int width, int height)
    {
        QByteArray jpeg;
        if (!encodeJpeg(makeTestPattern(width, height), 95, &jpeg)) {
            qFatal("cannot encode");
        }
        // The pattern is stored at quality 95 under a name carrying its size, inside the temporary
        // directory that is removed with the test object.
        return writeFile(u"pattern-%1x%2.jpg"_s.arg(width).arg(height), jpeg);
    }

    static RgbImage decodeResult(const QString& base64)
    {
        // A result that does not decode gives an empty RgbImage, so the size comparisons fail
        // plainly instead of reading a broken image.
        const JpegDecoded decoded = decodeJpeg(QByteArray::fromBase64(base64.toLatin1()));
        return decoded.ok() ? decoded.image : RgbImage();
    }

private Q_SLOTS:
    // Runs before every test function; without it the recorder, the chooser's file and the
    // scripted camera pointer would carry over between tests.
    void init()
    {
        m_dialogs.shown.clear();
        m_nextFile.clear();
        m_scripted = nullptr;
        QVERIFY(m_dir.isValid());
    }

    void photoWindowLayoutAndStartState()
    {
        // Two pattern devices give two menu entries, and each entry's data holds its device index.
        TForm_Face form(services(u"testpattern,testpattern:1280x720"_s));
        QCOMPARE(Form_Face, &form);
        QCOMPARE(form.windowTitle(), u"视频拍照"_s);
        QVERIFY(form.windowFlags() & Qt::WindowStaysOnTopHint);
        // The 640 x 480 preview sits 180 left and 64 up inside Panel1, so the panel shows frame
        // columns from 180 and rows from 64; the capture crop uses the same offsets.
        QCOMPARE(form.VideoWindow->geometry(), QRect(-180, -64, 640, 480));
        QCOMPARE(form.Panel1->size(), QSize(282, 322));
        QCOMPARE(form.Image_Face->size(), QSize(280, 320));
        QCOMPARE(form.Btn_Cap->text(), u"拍照"_s);
        QCOMPARE(form.RzBitBtn1->text(), u"确定"_s);
        QCOMPARE(form.Devices->title(), u"选择视频源"_s);
        QCOMPARE(form.N1->text(), u"打开照片"_s);
        const QList<QAction*> entries = form.Devices->actions();
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[0]->text(), u"测试图案 640x480"_s);
        QCOMPARE(entries[1]->text(), u"测试图案 1280x720"_s);
        QCOMPARE(entries[1]->data().toInt(), 1);
        QVERIFY(!entries[0]->isChecked());
        // A device previews: "拍照" on, "确定" off, arrow cursor.
        QVERIFY(form.Btn_Cap->isEnabled());
        QVERIFY(!form.RzBitBtn1->isEnabled());
        QCOMPARE(form.Image_Face->cursor().shape(), Qt::ArrowCursor);
        QVERIFY(m_dialogs.shown.isEmpty());
    }

    // Constructing a window registers it in Form_Face or Form_FaceVerf, and destroying it clears
    // the pointer. The timer lambdas further down reach the window only through these pointers.
    void globalInstanceLivesWithTheWindow()
    {
        {
            TForm_Face form(services(u"none"_s));
            TForm_FaceVerf verf(services(u"none"_s));
            QCOMPARE(Form_Face, &form);
            QCOMPARE(Form_FaceVerf, &verf);
        }
        QCOMPARE(Form_Face, nullptr);
        QCOMPARE(Form_FaceVerf, nullptr);
    }

    void previewShowsTheApertureArea()
    {
        TForm_Face form(services(u"testpattern"_s));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(!form.VideoWindow->findChild<QLabel*>(u"NoCamera"_s)); // a camera: no such word
        const QImage shown = form.Panel1->grab().toImage().convertToFormat(QImage::Format_RGB888);
        QCOMPARE(shown.size(), QSize(282, 322));
        // x 180 to 461 and y 64 to 385 of the 640 x 480 picture, pixel for pixel.
        for (const QPoint p : {QPoint(0, 0), QPoint(281, 321), QPoint(100, 200), QPoint(77, 3)}) {
            const auto c = testPatternColour(p.x() + 180, p.y() + 64);
            QCOMPARE(shown.pixel(p), qRgb(c[0], c[1], c[2]));
        }
    }

    void captureTakesTheCentreOfTheNormalisedFrame()
    {
        TForm_Face form(services(u"testpattern"_s));
        // With the pattern camera the capture completes within the click, so the picture can be
        // read at once.
        QTest::mouseClick(form.Btn_Cap, Qt::LeftButton);
        const QImage photo = form.Image_Face->picture();
        QCOMPARE(photo.size(), QSize(280, 320));
        // Every pixel is the frame's pixel at x + 180, y + 64: exactly x 180..459, y 64..383.
        int wrong = 0;
        for (int y = 0; y < 320; ++y) {
            for (int x = 0; x < 280; ++x) {
                const auto c = testPatternColour(x + 180, y + 64);
                // Exact equality: a 640 x 480 frame is copied without rescaling, so each photo
                // pixel is one frame pixel.
                wrong += photo.pixel(x, y) != qRgb(c[0], c[1], c[2]) ? 1 : 0;
            }
        }
        QCOMPARE(wrong, 0);
        QVERIFY(form.Btn_Cap->isEnabled());
        QVERIFY(form.RzBitBtn1->isEnabled());
        QCOMPARE(form.Image_Face->cursor().shape(), Qt::ArrowCursor);
    }

    void wideCameraFramesAreSqueezedNotCropped()
    {
        TForm_Face form(services(u"testpattern:1280x720"_s));
        QTest::mouseClick(form.Btn_Cap, Qt::LeftButton);
        const RgbImage photo = toRgb(form.Image_Face->picture());
        QCOMPARE(photo.width, 280);
        // Squeezed 2 : 1 across and 1.5 : 1 down before the crop: photo pixel (x, y) shows
        // the camera's pixel around ((x + 180) * 2 + 0.5, (y + 64) * 1.5 + 0.25).
        const PatternFit fit = fitPattern(photo, [](int x, int y) {
            return std::pair<double, double>((x + 180) * 2 + 0.5, (y + 64) * 1.5 + 0.25);
        });
        QVERIFY(fit.samples > 40000);
        QVERIFY2(std::abs(fit.meanX) < 0.6 && std::abs(fit.meanY) < 0.6,
                 qPrintable(u"mean offset %1, %2"_s.arg(fit.meanX).arg(fit.meanY)));
        QVERIFY2(fit.maxDist <= 2, qPrintable(u"max %1"_s.arg(fit.maxDist)));
        QCOMPARE(fit.coarseMismatches, 0);
    }

    void acceptGivesOneLineBase64OfA280x320Quality80Jpeg()
    {
        TForm_Face form(services(u"testpattern"_s));
        QTest::mouseClick(form.Btn_Cap, Qt::LeftButton);
        QTest::mouseClick(form.RzBitBtn1, Qt::LeftButton);
        QCOMPARE(form.result(), 1);
        const QString base64 = form.m_strBase64;
        QVERIFY(base64.size() > 1000);
        QVERIFY(!base64.contains(u'\n') && !base64.contains(u'\r'));
        QCOMPARE(base64.size() % 4, 0);
        const QByteArray jpeg = QByteArray::fromBase64(base64.toLatin1());
        // Re-encoding the decoded bytes must give back the exact string, which checks alphabet,
        // padding and the absence of line breaks at once.
        QCOMPARE(QString::fromLatin1(jpeg.toBase64()), base64); // standard alphabet, padded
        const JpegMarkers markers = inspectJpeg(jpeg);
        QCOMPARE(markers.sofType, 0);
        QCOMPARE(markers.components, 3);
        QVERIFY(markers.lumaTable.has_value());
        QVERIFY(*markers.lumaTable == ijgLumaTable(80));
        const RgbImage photo = decodeResult(base64);
        QCOMPARE(photo.width, 280);
        QCOMPARE(photo.height, 320);
        const PatternFit fit = fitPattern(
            photo, [](int x, int y) { return std::pair<double, double>(x + 180, y + 64); });
        QVERIFY2(std::abs(fit.meanX) < 0.3 && std::abs(fit.meanY) < 0.3,
                 qPrintable(u"mean offset %1, %2"_s.arg(fit.meanX).arg(fit.meanY)));
        QVERIFY(fit.maxDist <= 8);
        QVERIFY(fit.coarseMismatches * 1000 < fit.samples); // JPEG ringing at a few steps
    }

    // Each row gives the file size, the size coverSize gives for the held picture Image2, and the
    // drag lower bounds. The bounds are frame minus picture: 280 - 320 = -40 across for the square
    // file, 320 - 466 = -146 down for the tall one, none for an exact fit.
    void openedPicturesAreScaledToCoverAndDragBounded_data()
    {
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        QTest::addColumn<QSize>("held");
        QTest::addColumn<int>("minX");
        QTest::addColumn<int>("minY");
        QTest::newRow("1000x1000") << 1000 << 1000 << QSize(320, 320) << -40 << 0;
        QTest::newRow("600x1000") << 600 << 1000 << QSize(280, 466) << 0 << -146;
        QTest::newRow("280x320") << 280 << 320 << QSize(280, 320) << 0 << 0;
    }
    void openedPicturesAreScaledToCoverAndDragBounded()
    {
        QFETCH(int, w);
        QFETCH(int, h);
        QFETCH(QSize, held);
        QFETCH(int, minX);
        QFETCH(int, minY);
        TForm_Face form(services(u"none"_s));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        m_nextFile = writePatternJpeg(w, h);
        form.N1->trigger();
        // With the window shown, opening a good file must raise no message at all; any recorded
        // texts are printed on failure.
        QVERIFY2(m_dialogs.shown.isEmpty(), qPrintable(m_dialogs.texts().join(u'|')));
        QCOMPARE(form.Image2.size(), held);
        QVERIFY(form.RzBitBtn1->isEnabled());
        QVERIFY(!form.Btn_Cap->isEnabled()); // unchanged: no camera
        QCOMPARE(form.Image_Face->cursor().shape(), Qt::SizeAllCursor);
        // At zero offset the frame's top-left pixel is the held picture's top-left.
        QCOMPARE(form.Image_Face->picture().pixel(0, 0), form.Image2.pixel(0, 0));

        // Drag far up-left with the mouse: stops at frame minus picture.
        QWidget* frame = form.Image_Face;
        // Press at (200, 250), move to (10, 10): travel -190 and -240, beyond both bounds, so the
        // offsets settle at minX and minY and the frame shows Image2 from (-minX, -minY).
        QTest::mousePress(frame, Qt::LeftButton, {}, QPoint(200, 250));
        QTest::mouseMove(frame, QPoint(10, 10));
        QCOMPARE(form.FImageMoveX, minX);
        QCOMPARE(form.FImageMoveY, minY);
        QCOMPARE(form.Image_Face->picture().pixel(0, 0), form.Image2.pixel(-minX, -minY));
        // Past the other edge: stops at 0.
        QTest::mouseMove(frame, QPoint(279, 319));
        QCOMPARE(form.FImageMoveX, 0);
        QCOMPARE(form.FImageMoveY, 0);
        // Part way: the picture follows the mouse along its longer side only.
        QTest::mouseMove(frame, QPoint(190, 240));
        QCOMPARE(form.FImageMoveX, std::max(-10, minX));
        QCOMPARE(form.FImageMoveY, std::max(-10, minY));
        QTest::mouseRelease(frame, Qt::LeftButton, {}, QPoint(190, 240));
        QVERIFY(!form.FImageDown);
        // Released: moving the mouse does nothing.
        form.Image_FaceMouseMove(0, 0);
        QCOMPARE(form.FImageMoveX, std::max(-10, minX));

        // "确定" takes what the frame shows.
        const QImage shown = form.Image_Face->picture();
        QTest::mouseClick(form.RzBitBtn1, Qt::LeftButton);
        QCOMPARE(form.result(), 1);
        const RgbImage photo = decodeResult(form.m_strBase64);
        QCOMPARE(photo.width, 280);
        QCOMPARE(photo.height, 320);
        // The centre pixel of the accepted photo must match what the frame showed, within 10 per
        // channel after the quality-80 encode.
        const QRgb expected = shown.pixel(140, 160);
        const std::uint8_t* got = photo.pixel(140, 160);
        QVERIFY(std::abs(got[0] - qRed(expected)) <= 10);
        QVERIFY(std::abs(got[1] - qGreen(expected)) <= 10);
    }

    // The held picture survives a camera capture. The frame shows the camera crop, yet a direct
    // press and move still slide Image2 by -20 across, so frame pixel 0 shows Image2 pixel 20.
    void aCameraPhotoReplacesTheOpenedPictureButTheHeldPictureStays()
    {
        TForm_Face form(services(u"testpattern"_s));
        m_nextFile = writePatternJpeg(1000, 1000);
        form.N1->trigger();
        QCOMPARE(form.Image2.size(), QSize(320, 320));
        QTest::mouseClick(form.Btn_Cap, Qt::LeftButton);
        const auto c = testPatternColour(180, 64);
        QCOMPARE(form.Image_Face->picture().pixel(0, 0), qRgb(c[0], c[1], c[2]));
        QCOMPARE(form.Image_Face->cursor().shape(), Qt::ArrowCursor);
        form.Image_FaceMouseDown(100, 100);
        form.Image_FaceMouseMove(80, 100);
        QCOMPARE(form.FImageMoveX, -20);
        QCOMPARE(form.Image_Face->picture().pixel(0, 0), form.Image2.pixel(20, 0));
    }

    // Each row pairs damaged bytes with the phrase the error text must contain. The corrupt row
    // breaks the DHT code counts as in the core test. The 30000 x 30000 row is a baseline file
    // that runs out of data, so it is reported as damaged, not as too large.
    void badPictureFilesAreReportedAndChangeNothing_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        QByteArray good;
        QVERIFY(encodeJpeg(makeTestPattern(400, 400), 80, &good));
        QTest::newRow("not a JPEG")
            << QByteArray("GIF89a not really") << u"图片文件不是 JPEG 格式"_s;
        QTest::newRow("empty") << QByteArray() << u"图片文件不是 JPEG 格式"_s;
        QTest::newRow("truncated") << good.left(good.size() / 2) << u"图片文件已损坏或不完整"_s;
        QByteArray corrupt = good;
        const qsizetype dht = corrupt.indexOf(QByteArray("\xFF\xC4", 2));
        for (int k = 5; k < 21; ++k) {
            corrupt[dht + k] = static_cast<char>(0xFF);
        }
        QTest::newRow("corrupt") << corrupt << u"图片文件已损坏或不完整"_s;
        QTest::newRow("30000 x 30000")
            << withDeclaredSize(good, 30000, 30000) << u"图片文件已损坏或不完整"_s;
        QTest::newRow("65500 x 65500")
            << withDeclaredSize(good, 65500, 65500) << u"图片太大，无法打开"_s;
        QTest::newRow("1 x 5000") << withDeclaredSize(good, 1, 5000)
                                  << u"图片的长宽比例不适合做照片"_s;
    }
    // A capture comes first so there is a frame picture that a failed open must leave intact. The
    // offset of -7 shows that the open resets offsets before it loads.
    void badPictureFilesAreReportedAndChangeNothing()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        TForm_Face form(services(u"testpattern"_s));
        QTest::mouseClick(form.Btn_Cap, Qt::LeftButton);
        const QImage before = form.Image_Face->picture();
        form.FImageMoveX = -7;
        m_nextFile = writeFile(u"bad.jpg"_s, bytes);
        form.N1->trigger();
        QCOMPARE(m_dialogs.shown.size(), 1);
        QCOMPARE(m_dialogs.shown[0].kind, FakeDialogs::Shown::Error);
        QVERIFY2(m_dialogs.shown[0].text.contains(reason), qPrintable(m_dialogs.shown[0].text));
        // The error text names the file as well as the reason.
        QVERIFY(m_dialogs.shown[0].text.contains(u"bad.jpg"_s));
        QVERIFY(form.Image2.isNull());
        QCOMPARE(form.FImageMoveX, 0); // the offsets were reset before the load
        QCOMPARE(form.Image_Face->picture(), before);
        // Still enabled because the captured photo remains available to accept.
        QVERIFY(form.RzBitBtn1->isEnabled());
        QCOMPARE(form.Image_Face->cursor().shape(), Qt::ArrowCursor);
        // A missing file is reported the same way.
        m_nextFile = m_dir.filePath(u"missing.jpg"_s);
        form.N1->trigger();
        QCOMPARE(m_dialogs.shown.size(), 2);
    }

    // An empty chooser result is a cancel: the offset set beforehand survives, so nothing is reset
    // and no message appears.
    void cancellingTheFileDialogChangesNothing()
    {
        TForm_Face form(services(u"none"_s));
        form.FImageMoveX = -5;
        m_nextFile.clear();
        form.N1->trigger();
        QCOMPARE(form.FImageMoveX, -5);
        QVERIFY(!form.RzBitBtn1->isEnabled());
        QVERIFY(m_dialogs.shown.isEmpty());
    }

    void withoutACameraNothingStartsButAFileStillWorks()
    {
        TForm_Face form(services(u"none"_s));
        // Said in the preview and in the source menu (an entry that cannot be chosen).
        form.show();
        // Found by object name; the label must cover the whole preview area in white text.
        const auto* said = form.VideoWindow->findChild<QLabel*>(u"NoCamera"_s);
        QVERIFY(said);
        QVERIFY(said->isVisible());
        QCOMPARE(said->text(), u"未找到摄像头。请连接摄像头后重新打开本窗口。"_s);
        QCOMPARE(said->palette().color(QPalette::WindowText), QColor(Qt::white));
        QCOMPARE(said->geometry(), form.VideoWindow->rect());
        QCOMPARE(form.Devices->actions().size(), 1);
        QCOMPARE(form.Devices->actions().first()->text(), u"未找到摄像头"_s);
        QVERIFY(!form.Devices->actions().first()->isEnabled());
        QVERIFY(!form.Btn_Cap->isEnabled());
        QVERIFY(!form.RzBitBtn1->isEnabled());
        // A file needs no camera: opening the exact-size pattern enables accept, and the result
        // decodes 280 wide.
        m_nextFile = writePatternJpeg(280, 320);
        form.N1->trigger();
        QVERIFY(form.RzBitBtn1->isEnabled());
        QTest::mouseClick(form.RzBitBtn1, Qt::LeftButton);
        QCOMPARE(form.result(), 1);
        QCOMPARE(decodeResult(form.m_strBase64).width, 280);
    }

    // Expected button states and messages when the scripted camera fails at each step.
    void cameraFaultsFollowTheStateTable()
    {
        {
            // Binding fails at creation: shown on the error display, the window opens.
            TForm_Face form(scriptedServices([](ScriptedCamera& c) { c.bindFailsFor = {0}; }));
            QCOMPARE(m_dialogs.texts(), QStringList{u"camera 0 is busy"_s});
            QCOMPARE(m_dialogs.shown[0].kind, FakeDialogs::Shown::Error);
            QVERIFY(!form.Btn_Cap->isEnabled());
        }
        m_dialogs.shown.clear();
        {
            // Play fails for the first device; choosing the second previews but "拍照"
            // stays off.
            TForm_Face form(scriptedServices([](ScriptedCamera& c) {
                c.names = {u"A"_s, u"B"_s};
                c.playFailsFor = {0};
            }));
            QVERIFY(!form.Btn_Cap->isEnabled());
            form.Devices->actions()[1]->trigger();
            // calls.mid(4) skips the four calls made at construction. A device switch must then
            // reset, bind the new index, render and play, in that order.
            QCOMPARE(m_scripted->calls.mid(4),
                     (QStringList{u"reset"_s, u"bind 1"_s, u"render"_s, u"play"_s}));
            QVERIFY(!form.Btn_Cap->isEnabled());
            QVERIFY(m_dialogs.shown.isEmpty());
        }
        {
            // A failing device selection is shown and leaves the buttons as they were.
            TForm_Face form(scriptedServices([](ScriptedCamera& c) {
                c.names = {u"A"_s, u"B"_s};
                c.bindFailsFor = {1};
            }));
            QVERIFY(form.Btn_Cap->isEnabled());
            form.Devices->actions()[1]->trigger();
            QCOMPARE(m_dialogs.texts(), QStringList{u"camera 1 is busy"_s});
            QVERIFY(form.Btn_Cap->isEnabled());
        }
        m_dialogs.shown.clear();
        {
            // A capture that gets no frame: "确定" off, "拍照" on, no message.
            TForm_Face form(scriptedServices([](ScriptedCamera& c) { c.grabFails = true; }));
            // A failed grab in the photo window raises no message, unlike in the face window.
            QTest::mouseClick(form.Btn_Cap, Qt::LeftButton);
            QVERIFY(form.Btn_Cap->isEnabled());
            QVERIFY(!form.RzBitBtn1->isEnabled());
            QVERIFY(form.Image_Face->picture().isNull());
            QVERIFY(m_dialogs.shown.isEmpty());
        }
    }

    void closeBoxLeavesTheResultEmpty()
    {
        // As the main window uses it: the slot is cleared, then set only on OK.
        QString slot = u"stale"_s;
        slot.clear();
        // A zero-delay timer fires once the modal loop inside runPhotoCapture is running, when
        // Form_Face exists, and drives the window from within that loop.
        QTimer::singleShot(0, this, [] {
            QTest::mouseClick(Form_Face->Btn_Cap, Qt::LeftButton);
            QVERIFY(Form_Face->RzBitBtn1->isEnabled());
            Form_Face->close();
        });
        // Closed after a capture but without accept: the call returns false, the slot stays empty,
        // and the window is destroyed, so Form_Face is null again.
        QVERIFY(!runPhotoCapture(services(u"testpattern"_s), &slot));
        QVERIFY(slot.isEmpty());
        QCOMPARE(Form_Face, nullptr);

        QTimer::singleShot(0, this, [] {
            QTest::mouseClick(Form_Face->Btn_Cap, Qt::LeftButton);
            QTest::mouseClick(Form_Face->RzBitBtn1, Qt::LeftButton);
        });
        QVERIFY(runPhotoCapture(services(u"testpattern"_s), &slot));
        QCOMPARE(decodeResult(slot).height, 320);

        // Esc does not close the window.
        QTimer::singleShot(0, this, [] {
            QTest::keyClick(Form_Face, Qt::Key_Escape);
            QVERIFY(Form_Face->isVisible());
            Form_Face->close();
        });
        QString untouched = u"kept"_s;
        // Without accept the slot keeps its old text, so the caller must clear it itself, as the
        // first part does.
        QVERIFY(!runPhotoCapture(services(u"none"_s), &untouched));
        QCOMPARE(untouched, u"kept"_s);
    }

    // The face window captures and closes on the first click, leaving result 1 and the base64
    // photo.
    void faceCaptureTakesTheFirstCameraAndClosesWithThePhoto()
    {
        TForm_FaceVerf form(services(u"testpattern,testpattern:1280x720"_s));
        QCOMPARE(form.windowTitle(), u"人脸识别"_s);
        QCOMPARE(form.VideoWindow->geometry(), QRect(-180, -64, 640, 480));
        QVERIFY(form.Btn_Cap->isEnabled());
        QTest::mouseClick(form.Btn_Cap, Qt::LeftButton);
        QCOMPARE(form.result(), 1);
        QVERIFY(!form.m_strBase64.contains(u'\n'));
        const RgbImage photo = decodeResult(form.m_strBase64);
        QCOMPARE(photo.width, 280);
        QCOMPARE(photo.height, 320);
        // The first device (640 x 480), not the second (which would read twice as far).
        const PatternFit fit = fitPattern(
            photo, [](int x, int y) { return std::pair<double, double>(x + 180, y + 64); });
        QVERIFY(std::abs(fit.meanX) < 0.3 && std::abs(fit.meanY) < 0.3);
        QVERIFY(fit.coarseMismatches * 1000 < fit.samples);

        // With two devices the face window binds index 0 only, in the sequence reset, bind,
        // render, play, with no device switch.
        TForm_FaceVerf scripted(scriptedServices([](ScriptedCamera& c) {
            c.names = {u"A"_s, u"B"_s};
        }));
        QCOMPARE(m_scripted->calls, (QStringList{u"reset"_s, u"bind 0"_s, u"render"_s, u"play"_s}));
    }

    void faceCaptureWithoutACameraKeepsTheButtonOff()
    {
        TForm_FaceVerf none(services(u"none"_s));
        QVERIFY(!none.Btn_Cap->isEnabled());
        none.show();
        const auto* said = none.VideoWindow->findChild<QLabel*>(u"NoCamera"_s);
        QVERIFY(said);
        QVERIFY(said->isVisible());
        QCOMPARE(said->text(), u"未找到摄像头。请连接摄像头后重新打开本窗口。"_s);
        none.hide();
        // A failed play and a failed bind both keep the button off. Only the bind failure raises a
        // message, so exactly one text is recorded across the three windows.
        TForm_FaceVerf failing(scriptedServices([](ScriptedCamera& c) { c.playFailsFor = {0}; }));
        QVERIFY(!failing.Btn_Cap->isEnabled());
        TForm_FaceVerf broken(scriptedServices([](ScriptedCamera& c) { c.bindFailsFor = {0}; }));
        QVERIFY(!broken.Btn_Cap->isEnabled());
        QCOMPARE(m_dialogs.texts(), QStringList{u"camera 0 is busy"_s});

        // With no camera nothing can be captured, so the timer closes the window; runFaceCapture
        // then returns false with the slot empty.
        QTimer::singleShot(0, this, [] { Form_FaceVerf->close(); });
        QString slot;
        QVERIFY(!runFaceCapture(services(u"none"_s), &slot));
        QVERIFY(slot.isEmpty());
    }

    void aFailedFaceCaptureSaysSoAndCanBeRepeated()
    {
        // A failed grab in the face window shows a prompt over that window and leaves it open,
        // with result 0 and no photo.
        TForm_FaceVerf form(scriptedServices([](ScriptedCamera& c) { c.grabFails = true; }));
        QTest::mouseClick(form.Btn_Cap, Qt::LeftButton);
        QCOMPARE(m_dialogs.shown.size(), 1);
        QCOMPARE(m_dialogs.shown[0].text, u"图像提取错误"_s);
        QCOMPARE(m_dialogs.shown[0].caption, u"提示"_s);
        QCOMPARE(m_dialogs.shown[0].over, &form);
        QVERIFY(form.Btn_Cap->isEnabled());
        QVERIFY(form.m_strBase64.isEmpty());
        QCOMPARE(form.result(), 0);

        // m_scripted still points at this window's camera, so the test repairs it in place; the
        // next click succeeds and closes with result 1.
        m_scripted->grabFails = false;
        m_scripted->frame = toQImage(makeTestPattern(640, 480));
        QTest::mouseClick(form.Btn_Cap, Qt::LeftButton);
        QCOMPARE(form.result(), 1);
        QCOMPARE(decodeResult(form.m_strBase64).width, 280);
    }

    void messagesOpenOverTheAlwaysOnTopWindow_data()
    {
        QTest::addColumn<bool>("faceWindow");
        QTest::newRow("face capture") << true;
        QTest::newRow("photo window") << false;
    }

    void messagesOpenOverTheAlwaysOnTopWindow()
    {
        // The real message boxes, as the program shows them: the service itself is bound to
        // no window (or the main window), the photo windows stay on top of every window.
        QFETCH(bool, faceWindow);
        QtDialogs dialogs;
        // Real QtDialogs replace the recorder here, so an actual QMessageBox appears; the photo
        // window case fails on the file instead of the grab.
        PhotoServices s = scriptedServices([](ScriptedCamera& c) { c.grabFails = true; });
        s.dialogs = &dialogs;
        std::unique_ptr<QDialog> form;
        std::function<void()> fail;
        if (faceWindow) {
            auto* w = new TForm_FaceVerf(s);
            fail = [w] { QTest::mouseClick(w->Btn_Cap, Qt::LeftButton); };
            form.reset(w);
        } else {
            // A picture file that is no JPEG: "无法打开图片…".
            m_nextFile = writeFile(u"not-a-picture.jpg"_s, "no picture");
            auto* w = new TForm_Face(s);
            fail = [w] { w->N1->trigger(); };
            form.reset(w);
        }
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));

        // The message box runs its own modal loop inside fail(). A 10 ms timer therefore polls the
        // top-level widgets from within that loop and records the first visible box's parent,
        // on-top flag and transient parent. It then accepts the box so fail() can return.
        bool found = false;
        QWidget* parentSeen = nullptr;
        bool onTop = false;
        bool transient = false;
        // Declared after form, so it is destroyed first, and its lambda, which captures form by
        // reference, never runs against a deleted window.
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            QMessageBox* box = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible())
                    box = b;
            }
            if (!box)
                return;
            poll.stop();
            found = true;
            parentSeen = box->parentWidget();
            onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            transient = box->windowHandle() &&
                        box->windowHandle()->transientParent() == form->windowHandle();
            box->accept();
        });
        poll.start(10);
        fail();
        QVERIFY(found);
        QCOMPARE(parentSeen, form.get());
        // The box must belong to the form both as a widget and as a native window, and carry the
        // on-top flag itself, while the form stays open behind it.
        QVERIFY(transient);
        QVERIFY(onTop);
        QVERIFY(form->isVisible());
    }

    void runFaceCaptureDeliversThePhoto()
    {
        // The click fires inside runFaceCapture's modal loop; that one capture both fills the slot
        // and closes the window.
        QTimer::singleShot(0, this,
                           [] { QTest::mouseClick(Form_FaceVerf->Btn_Cap, Qt::LeftButton); });
        QString slot;
        QVERIFY(runFaceCapture(services(u"testpattern"_s), &slot));
        const RgbImage photo = decodeResult(slot);
        QCOMPARE(photo.width, 280);
        QCOMPARE(photo.height, 320);
    }

    void cameraSettingEntries()
    {
        // The setting lists sources separated by commas; none yields no devices.
        QCOMPARE(createVideoCapture(u"none"_s)->deviceNames(), QStringList());
        // The system's cameras (none on a test machine, any number elsewhere) come where
        // the entry stands.
        const QStringList mixed = createVideoCapture(u"system,testpattern"_s)->deviceNames();
        QVERIFY(!mixed.isEmpty());
        QCOMPARE(mixed.last(), u"测试图案 640x480"_s);
        // Entries are trimmed and matched regardless of case, and unknown ones such as bogus are
        // dropped. An oversized width comes back as 1280 while the height 5 is kept.
        QCOMPARE(createVideoCapture(u" TestPattern:800x600 , bogus, testpattern:99999x5"_s)
                     ->deviceNames(),
                 (QStringList{u"测试图案 800x600"_s, u"测试图案 1280x5"_s}));
        auto capture = createVideoCapture(u"testpattern:800x600"_s);
        QString error;
        // Index 3 is past the only device, so bind fails with a message, and a grab while nothing
        // is bound returns a null image.
        QVERIFY(!capture->bindSource(3, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(capture->grabFrame().isNull());
        QVERIFY(capture->bindSource(0, &error));
        QWidget window;
        window.resize(640, 480);
        QVERIFY(capture->renderPreview(&window, &error));
        QVERIFY(capture->play());
        QCOMPARE(capture->grabFrame().size(), QSize(800, 600));
        // reset stops capture, so grabs are null again, and removes the preview widgets it had
        // placed in the window.
        capture->reset();
        QVERIFY(capture->grabFrame().isNull());
        QVERIFY(window.findChildren<QWidget*>().isEmpty());
    }
};

// QTEST_MAIN supplies the QApplication the widget tests need and runs each private slot as a test,
// with init before each one.
QTEST_MAIN(PhotoWindowsTest)
#include "PhotoWindowsTest.moc"
