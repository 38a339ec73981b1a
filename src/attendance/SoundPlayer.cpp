/*
 * Plays sound files through one lazily made QSoundEffect shared by the whole program; a missing
 * file is ignored, and the source is set again only when it changes.
 */
#include "attendance/SoundPlayer.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QSoundEffect>
#include <QUrl>

namespace shopshell {

namespace {

class QtSoundPlayer final : public ISoundPlayer
{
public:
    void playAsync(const QString& file) override
    {
        // A path that is not an existing file plays nothing.
        if (!QFileInfo(file).isFile())
            return;
        if (!m_effect) {
            // Owned by the application object, so it goes before Qt Multimedia does.
            m_effect = new QSoundEffect(QCoreApplication::instance());
        }
        const QUrl source = QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath());
        // The source is set only when it changes, so a repeated sound reuses the loaded one.
        if (m_effect->source() != source)
            m_effect->setSource(source);
        m_effect->play();
    }

private:
    QPointer<QSoundEffect> m_effect;
};

} // namespace

ISoundPlayer& systemSoundPlayer()
{
    // Built on first use and kept until the program ends.
    static QtSoundPlayer player;
    return player;
}

} // namespace shopshell
