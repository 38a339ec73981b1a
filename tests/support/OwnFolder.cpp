/*
 * Relaunches the test executable from a private temporary folder and passes on its exit code; a
 * marker file in that folder tells the relaunched copy to carry on with the tests instead.
 */
#include "OwnFolder.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace shopshell::test {
using namespace Qt::StringLiterals;

namespace {
// Marks a folder made by runInOwnFolder, so the copy knows it is the copy.
const QString kMarker = u"shopshell-test-folder"_s;
} // namespace

int runInOwnFolder(int argc, char** argv, const QStringList& filesBeside)
{
    const QString self = QFile::symLinkTarget(u"/proc/self/exe"_s);
    const QString dir = QFileInfo(self).absolutePath();
    // A marker beside the running binary means this is the copy, so -1 tells main to go on.
    if (QFile::exists(dir + u'/' + kMarker))
        return -1;

    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    const QString copy = folder.path() + u'/' + QFileInfo(self).fileName();
    if (!folder.isValid() || !QFile::copy(self, copy))
        return 2;
    for (const QString& name : filesBeside) {
        if (!QFile::copy(dir + u'/' + name, folder.path() + u'/' + name))
            return 2;
    }
    QFile marker(folder.path() + u'/' + kMarker);
    if (!marker.open(QIODevice::WriteOnly))
        return 2;
    marker.close();
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // mid(1) drops the program name; the temporary folder is removed when this function returns,
    // after the child has finished.
    child.start(copy, app.arguments().mid(1));
    if (!child.waitForStarted(30000))
        return 2;
    // CTest's time limit bounds the run.
    child.waitForFinished(-1);
    // 2 means the copy could not be set up or started, 3 that it crashed or was killed.
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : 3;
}

} // namespace shopshell::test
