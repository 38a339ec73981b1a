#include "QtDialogs.h"

#include "common/SupportLog.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace shopshell {
using namespace Qt::StringLiterals;

namespace {

// What a window manager's title bar takes besides the caption (the icon and the buttons).
constexpr int kTitleBarRoom = 160;

// Runs one box over `parent`. A parent that stays on top of other windows (the photo
// windows) would otherwise keep the box hidden beneath it while it blocks the parent. The
// text is plain text: messages carry backend texts and error details, which must never be
// read as markup.
QMessageBox::StandardButton showBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                    const QString& text, QMessageBox::StandardButtons buttons)
{
    supportlog::message(icon == QMessageBox::Critical   ? u"error"_s
                        : icon == QMessageBox::Question ? u"question"_s
                                                        : u"info"_s,
                        caption, text);
    // A window not shown yet (the main window while it is being made) has no place on the
    // screen: a box over it would sit where that window will be placed, not where anyone
    // looks. Such a box, like one over no window, is centred on the screen.
    if (parent && !parent->window()->isVisible())
        parent = nullptr;
    QMessageBox box(icon, caption, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // A short text makes a narrow box, whose title bar (with the window manager's icon and
    // buttons) would cut the caption to "…": the box is kept wide enough for the caption.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const int room = box.fontMetrics().horizontalAdvance(caption) + kTitleBarRoom;
        grid->addItem(new QSpacerItem(room, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    if (parent && parent->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

void QtDialogs::information(const QString& text, const QString& caption)
{
    showBox(m_parent, QMessageBox::Information, caption, text, QMessageBox::Ok);
}

void QtDialogs::error(const QString& text, const QString& caption)
{
    showBox(m_parent, QMessageBox::Critical, caption, text, QMessageBox::Ok);
}

IDialogs::Answer QtDialogs::question(const QString& text, Buttons buttons, const QString& caption)
{
    if (buttons == Buttons::OkCancel) {
        const auto r = showBox(m_parent, QMessageBox::Question, caption, text,
                               QMessageBox::Ok | QMessageBox::Cancel);
        return r == QMessageBox::Ok ? Answer::Ok : Answer::Cancel;
    }
    const auto r =
        showBox(m_parent, QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No);
    return r == QMessageBox::Yes ? Answer::Yes : Answer::No;
}

std::unique_ptr<IDialogs> QtDialogs::over(QWidget* window)
{
    return std::make_unique<QtDialogs>(window);
}

QString QtSaveDialog::askSavePath(const QString& proposedPath)
{
    // QFileDialog asks before it replaces an existing file.
    return QFileDialog::getSaveFileName(m_parent, QStringLiteral("另存为"), proposedPath);
}

} // namespace shopshell
