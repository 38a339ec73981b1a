#pragma once

// A test's own card-reader bench: a temporary folder holding copies of the simulated
// reader libraries, their state file "cardsim.json" and a set.ini, the libraries loaded
// from there, and a recording wrapper around the function tables that logs every call
// (name and arguments, the reader handle shown as "h") and can force results.

#include "cards/CardLibraries.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <map>
#include <string>

namespace shopshell::test {

class CardSimBench
{
public:
    CardSimBench();
    ~CardSimBench();
    CardSimBench(const CardSimBench&) = delete;
    CardSimBench& operator=(const CardSimBench&) = delete;

    bool ok() const { return m_ok; }
    QString folder() const { return m_dir.path(); }
    QString settingsFile() const { return m_dir.filePath(QStringLiteral("set.ini")); }
    QString stateFile() const { return m_dir.filePath(QStringLiteral("cardsim.json")); }

    // The recording tables (what the code under test calls) and the plain ones.
    const CardReaders& readers() const;
    const CardReaders& direct() const { return m_loader.readers(); }

    // Calls recorded since the last clear, e.g. "rf_load_key_hex(h,0,2,FFFFFFFFFFFF)".
    static QStringList& calls();
    // A call named here returns the value without reaching the library.
    static std::map<std::string, int32_t>& forced();
    // When set, every result but the opening handles gets high bits added (0x7FFF0000).
    static bool& highBits();

    // The state file as JSON (empty object when missing) and writing it.
    QJsonObject state() const;
    void setState(const QJsonObject& state) const;
    // Places a card on a reader: "blank", "none" or a card object.
    void placeContactCard(const QJsonValue& card, bool readerPresent = true) const;
    void placeM1Card(const QJsonValue& card, bool readerPresent = true) const;
    // Contact card contents from the state file.
    QByteArray contactMemory() const;
    QString contactPsc() const;
    int contactErrorCounter() const;
    // M1 block as 32 hexadecimal digits from the state file.
    QString m1Block(int block) const;

private:
    QTemporaryDir m_dir;
    CardLibraryLoader m_loader;
    bool m_ok = false;
};

} // namespace shopshell::test
