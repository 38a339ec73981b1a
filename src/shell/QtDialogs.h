#pragma once

#include "SaveDialog.h"
#include "common/Dialogs.h"

class QWidget;

namespace shopshell {

// Message boxes with QMessageBox, shown over the given window (none, or one not shown yet:
// centred on the screen).
// A box over a window is its child, modal to it, and stays on top like the window when
// the window stays on top of others.
class QtDialogs final : public IDialogs
{
public:
    explicit QtDialogs(QWidget* parent = nullptr) : m_parent(parent) {}
    void setParent(QWidget* parent) { m_parent = parent; }

    void information(const QString& text, const QString& caption) override;
    void error(const QString& text, const QString& caption) override;
    Answer question(const QString& text, Buttons buttons, const QString& caption) override;
    std::unique_ptr<IDialogs> over(QWidget* window) override;

private:
    QWidget* m_parent;
};

// The save dialog of downloads with QFileDialog ("另存为"), parented to the given window.
class QtSaveDialog final : public ISaveDialog
{
public:
    explicit QtSaveDialog(QWidget* parent = nullptr) : m_parent(parent) {}
    void setParent(QWidget* parent) { m_parent = parent; }

    QString askSavePath(const QString& proposedPath) override;

private:
    QWidget* m_parent;
};

} // namespace shopshell
