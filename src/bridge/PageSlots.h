#pragma once

#include <QString>

namespace shopshell {

// Shared result slots through which the main window's message handlers hand results to
// the page functions. Written and read on the main thread only.
extern QString g_strToken;
extern QString g_strPicBase64;
extern QString g_strFinger;
extern QString g_strHYID;
extern QString g_strSeri;

// Messages the page functions send to the main window (WM_USER + 9000 .. 9008).
enum PageMessage : int
{
    WM_PAGE_GETFINGER = 10024,
    WM_PAGE_VFINGER = 10025,
    WM_PAGE_LOADPIC = 10026,
    WM_PAGE_VPIC = 10027,
    WM_PAGE_VKQ = 10028,
    WM_PAGE_GETSERI = 10029,
    WM_PAGE_QUPDATE = 10030,
    WM_PAGE_CASHBOX = 10031,
    WM_PAGE_GETTOKEN = 10032,
};

} // namespace shopshell
