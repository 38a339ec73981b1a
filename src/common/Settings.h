#pragma once

#include <QByteArray>
#include <QString>

namespace shopshell {

// The admin settings: set.ini in the admin folder (/etc/shopshell in an installed build,
// owned by root, readable by the group "shopshell"). What the shop's IT sets is read from
// here only: SYSTEM SSK, SKEY, UPP, UPP2 and SERI, and the sections HOSTS, UPDATE, DEVICES,
// PRINT, FINGER and the shop's default ICSET. The program itself writes it only in a
// portable build (SERI, where both files are one).
QString settingsFile();

// The user's settings: set.ini in the user's own data folder. The keys a counter user
// changes by using the program live here and are read from here only: SYSTEM ZOOM, KQSOUND,
// SCK, and the user's own ICSET ("保存" in the card-making window). In a portable build it is
// the same file as settingsFile().
QString userSettingsFile();

// One value of section SYSTEM of the user's set.ini (default empty), one access each.
// WriteSysIni throws ProfileError when the write is refused.
QString ReadSysIni(const QString& key);
void WriteSysIni(const QString& key, const QString& value);

// The machine's half of the serial (SYSTEM SERI of the admin settings), one per machine, so
// every user of a counter gets the same serial. An installed build only reads it (the
// package makes it at install; missing, it throws ProfileError with a text for the user); a
// portable build makes it on the first request, read and created in one locked access so that
// two programs asking at once never make two.
QString machineSerial();

// Card reader settings, section ICSET (texts as stored).
struct ICSettings
{
    QString icType; // IC_ICTYPE
    QString icRate; // IC_ICRATE
    QString icCom;  // IC_COM
    QString icPwd;  // IC_ICPWD
};
// One access, keys read in the order IC_ICTYPE, IC_ICRATE, IC_COM, IC_ICPWD; each missing
// key gives the field of `defaults`. The card password read (and one written below) is a
// secret of the support log from then on.
ICSettings ReadICSettings(const QString& iniFile, const ICSettings& defaults);
// The user's card settings before the shop's: each key missing in `userFile` is taken from
// `shopFile`, and from `defaults` when both lack it (one access to each file).
ICSettings ReadICSettings(const QString& userFile, const QString& shopFile,
                          const ICSettings& defaults);
// The same for userSettingsFile() over settingsFile().
ICSettings ReadICSettings(const ICSettings& defaults);
// One access, keys written in the order IC_COM, IC_ICRATE, IC_ICPWD, IC_ICTYPE (ProfileError
// when refused). Without a file: the user's settings.
void WriteICSettings(const ICSettings& values);
void WriteICSettings(const QString& iniFile, const ICSettings& values);

// Where the remote parties live (section HOSTS of the admin set.ini). A missing or empty key gives
// the built-in default (CAFILE: none). WEB1 and WEB2 always end in "/"; API, API_TLS, IMG and DOWN
// never do (paths starting with "/" are appended to them).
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
