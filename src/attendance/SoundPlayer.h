#pragma once

#include <QString>

namespace shopshell {

// Plays a sound file without waiting for it (the punch clock's announcement). A missing or
// unreadable file plays nothing and raises no error; a new sound replaces one still playing.
class ISoundPlayer
{
public:
    virtual ~ISoundPlayer() = default;
    virtual void playAsync(const QString& file) = 0;
};

// Qt Multimedia (QSoundEffect, WAV files). One player for the whole program, so a sound
// outlives the window that started it.
ISoundPlayer& systemSoundPlayer();

} // namespace shopshell
