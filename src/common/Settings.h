#pragma once

#include <QByteArray>
#include <QString>

namespace shopshell {

// Path of set.ini in the data folder.
QString settingsFile();

// One value of section SYSTEM of set.ini (default empty), one access each. WriteSysIni
// throws ProfileError when the write is refused.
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
ICSettings ReadICSettings(const QString& iniFile, const ICSettings& defaults);
// One access, keys written in the order IC_COM, IC_ICRATE, IC_ICPWD, IC_ICTYPE (ProfileError
// when refused).
void WriteICSettings(const ICSettings& values);
void WriteICSettings(const QString& iniFile, const ICSettings& values);

// Where the remote parties live (section HOSTS of set.ini). A missing or empty key gives the
// built-in default (CAFILE: none). WEB1 and WEB2 always end in "/"; API, API_TLS, IMG and
// DOWN never do (paths starting with "/" are appended to them).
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
Hosts ReadHosts(const QString& iniFile);

// The built-in scramble key (8 bytes). The built-in server addresses are always decoded
// with it.
QByteArray builtInScrambleKey();

// The key that scrambles SSK, UPP and UPP2: [SYSTEM] SKEY as 16 hexadecimal digits, the
// built-in key when SKEY is missing or empty. Any other SKEY throws ConversionError (a wrong
// key would silently turn the stored addresses into garbage).
QByteArray settingsScrambleKey();
QByteArray settingsScrambleKey(const QString& iniFile);

} // namespace shopshell
