#pragma once

#include <QString>

#include <memory>

class QWidget;

namespace shopshell {

// Captions of the system's message boxes.
inline const QString kCaptionInfo = QStringLiteral("提示");
inline const QString kCaptionQuestion = QStringLiteral("确认");

// Every message box and question goes through this service, so tests can script the
// answers and check what was shown. Windows are handed the instance they use.
//
// A window shows its own messages over itself: it asks once for `over(this)` and uses the
// object it gets back, so its boxes never open hidden beneath it (the photo windows stay on
// top of every other window).
class IDialogs
{
public:
    enum class Answer
    {
        Ok,
        Cancel,
        Yes,
        No
    };
    enum class Buttons
    {
        OkCancel,
        YesNo
    };

    virtual ~IDialogs() = default;

    // An information box with one OK button (caption "提示" unless given).
    virtual void information(const QString& text, const QString& caption = kCaptionInfo) = 0;
    // An error box with one OK button (the application-wide error display uses it).
    virtual void error(const QString& text, const QString& caption = kCaptionInfo) = 0;
    // A question with a question icon (caption "确认" unless given).
    virtual Answer question(const QString& text, Buttons buttons = Buttons::YesNo,
                            const QString& caption = kCaptionQuestion) = 0;

    // The same service with its boxes shown over `window`: each box is modal to the window
    // and stays above it, also when the window stays on top of other windows. The object
    // returned must not outlive this one. The default, for services that place no boxes
    // (test doubles), forwards every call to this object unchanged.
    virtual std::unique_ptr<IDialogs> over(QWidget* window);
};

namespace detail {

// Forwards every call to another dialogs service.
class ForwardingDialogs final : public IDialogs
{
public:
    explicit ForwardingDialogs(IDialogs& target) : m_target(target) {}

    void information(const QString& text, const QString& caption) override
    {
        m_target.information(text, caption);
    }
    void error(const QString& text, const QString& caption) override
    {
        m_target.error(text, caption);
    }
    Answer question(const QString& text, Buttons buttons, const QString& caption) override
    {
        return m_target.question(text, buttons, caption);
    }
    std::unique_ptr<IDialogs> over(QWidget* window) override { return m_target.over(window); }

private:
    IDialogs& m_target;
};

} // namespace detail

inline std::unique_ptr<IDialogs> IDialogs::over(QWidget* /*window*/)
{
    return std::make_unique<detail::ForwardingDialogs>(*this);
}

} // namespace shopshell
