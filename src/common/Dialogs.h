#pragma once

#include <QString>

namespace shopshell {

// Captions of the system's message boxes.
inline const QString kCaptionInfo = QStringLiteral("提示");
inline const QString kCaptionQuestion = QStringLiteral("确认");

// Every message box and question goes through this service, so tests can script the
// answers and check what was shown. Windows are handed the instance they use.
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
};

} // namespace shopshell
