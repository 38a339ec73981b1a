/*
 * Storage for the shared result slots that the header declares.
 */
#include "PageSlots.h"

namespace shopshell {

QString g_strToken;
QString g_strPicBase64;
QString g_strFinger;
QString g_strHYID;
QString g_strSeri;

} // namespace shopshell
