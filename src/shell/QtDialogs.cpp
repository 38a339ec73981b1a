#include "QtDialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace shopshell {

void QtDialogs::information(const QString& text, const QString& caption)
{
    QMessageBox::information(m_parent, caption, text, QMessageBox::Ok);
}

void QtDialogs::error(const QString& text, const QString& caption)
{
    QMessageBox::critical(m_parent, caption, text, QMessageBox::Ok);
}

IDialogs::Answer QtDialogs::question(const QString& text, Buttons buttons, const QString& caption)
{
    if (buttons == Buttons::OkCancel) {
        const auto r =
            QMessageBox::question(m_parent, caption, text, QMessageBox::Ok | QMessageBox::Cancel);
        return r == QMessageBox::Ok ? Answer::Ok : Answer::Cancel;
    }
    const auto r =
        QMessageBox::question(m_parent, caption, text, QMessageBox::Yes | QMessageBox::No);
    return r == QMessageBox::Yes ? Answer::Yes : Answer::No;
}

QString QtSaveDialog::askSavePath(const QString& proposedPath)
{
    // QFileDialog asks before it replaces an existing file.
    return QFileDialog::getSaveFileName(m_parent, QStringLiteral("另存为"), proposedPath);
}

} // namespace shopshell
