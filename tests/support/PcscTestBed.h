#pragma once

// A private smart-card stack for tests: a pcscd of the test's own, run in the foreground
// with a reader configuration folder of its own that names the virtual reader driver of
// vsmartcard-vpcd on a free port, and virtual cards (tests/support/vicc_card.py) placed on
// its two slots ("Virtual PCD 00 00" on the port, "Virtual PCD 00 01" on the port + 1).
//
// Debian's pcscd always makes its socket /run/pcscd/pcscd.comm. So that it never meets a
// pcscd the machine runs, the test's pcscd runs in a mount namespace of its own
// (unshare) in which a folder of the test is mounted over /run; its socket then lies in
// that folder, and the client library of this process is pointed there through
// PCSCLITE_CSOCK_NAME, which pcsc-lite reads once per process: so one process uses one
// folder, and the bed may be stopped and started again (stopped = "no service"). Where
// mount namespaces are refused (a container without the right), a root test runs its
// pcscd on the machine's socket instead, provided no other pcscd runs.

#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <memory>

namespace shopshell::test {

class PcscTestBed
{
public:
    enum class Card
    {
        M1,
        Sle4442,
    };

    // The process's bed; started on first use.
    static PcscTestBed& instance();
    ~PcscTestBed();

    // Starts pcscd (when not running) and waits until it serves its readers. False with
    // the reason in error() when it cannot.
    bool start();
    // Stops pcscd and every card.
    void stop();
    bool running() const;
    QString error() const { return m_error; }

    // Places a card on slot 0 or 1 with its state file (created with factory contents when
    // missing) and waits until the reader reports it; false when it does not appear.
    bool insert(int slot, Card card, const QString& stateFile);
    // Takes the card away and waits until the reader reports the slot empty.
    bool remove(int slot);
    // The PC/SC name of a slot's reader.
    static QString readerName(int slot);
    QString folder() const;
    int port() const { return m_port; }

    static QJsonObject readState(const QString& stateFile);
    static bool writeState(const QString& stateFile, const QJsonObject& state);

private:
    PcscTestBed();
    bool waitForCard(int slot, bool present);

    QString m_folder;
    QString m_socket;
    bool m_private = true;
    int m_port = 0;
    std::unique_ptr<QProcess> m_pcscd;
    std::unique_ptr<QProcess> m_cards[2];
    QString m_error;
};

} // namespace shopshell::test
