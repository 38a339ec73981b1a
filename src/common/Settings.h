#pragma once

#include <QByteArray>
#include <QString>

namespace shopshell {

// Path of set.ini beside the executable.
QString settingsFile();

// One value of section SYSTEM of set.ini (default empty), one access each.
QString ReadSysIni(const QString& key);
void WriteSysIni(const QString& key, const QString& value);

// Card reader settings, section ICSET (texts as stored).
struct ICSettings
{
    QString icType; // IC_ICTYPE
    QString icRate; // IC_ICRATE
    QString icCom;  // IC_COM
    QString icPwd;  // IC_ICPWD
};
// One access, keys read in the order IC_ICTYPE, IC_ICRATE, IC_COM, IC_ICPWD; each missing
// key gives the field of `defaults`.
ICSettings ReadICSettings(const ICSettings& defaults);
// One access, keys written in the order IC_COM, IC_ICRATE, IC_ICPWD, IC_ICTYPE.
void WriteICSettings(const ICSettings& values);

// Where the remote parties live (section HOSTS of set.ini, built-in defaults otherwise).
struct Hosts
{
    QString web1;   // WEB1: base address of web application server 1, ending in "/"
    QString web2;   // WEB2: the same for server 2
    QString api;    // API: backend API server for plain-http requests, e.g. http://127.0.0.1:8080
    QString apiTls; // API_TLS: the same server for its https request
    QString img;    // IMG: image server
    QString down;   // DOWN: download server
    QString caFile; // CAFILE: extra CA bundle trusted besides the system's (empty: none)
};
Hosts ReadHosts();

// The key that scrambles SSK, UPP and UPP2 (setting with a built-in default).
QByteArray settingsScrambleKey();

} // namespace shopshell
