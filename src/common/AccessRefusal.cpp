/*
 * Turns a refused file read or a system error number into Chinese text for the user. readRefusalOf
 * gathers the account, the file's group and this login's group memberships; readRefusedText picks
 * the sentence from them; systemErrorText maps common errno values to words.
 */
#include "AccessRefusal.h"

#include <QFile>

#include <cerrno>
#include <vector>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace shopshell {

ReadRefusal readRefusalOf(const QString& path)
{
    ReadRefusal refusal;
    refusal.path = path;
#ifndef _WIN32
    // The name of the effective user from the account database; the bare number when it has no
    // entry.
    if (const passwd* account = ::getpwuid(::geteuid()))
        refusal.account = QString::fromLocal8Bit(account->pw_name);
    else
        refusal.account = QString::number(::geteuid());
    struct stat st
    {
    };
    // When stat fails or the file is in group 0, the group stays empty and readRefusedText gives
    // the general sentence.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || st.st_gid == 0)
        return refusal;
    if (const group* owner = ::getgrgid(st.st_gid))
        refusal.group = QString::fromLocal8Bit(owner->gr_name);
    else
        return refusal; // a group without a name cannot be joined by name
    // Membership counts through the effective group or any supplementary group.
    refusal.inGroup = ::getegid() == st.st_gid;
    // The first call only asks for the count. The loop uses what the second call returned, which
    // may be fewer.
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        const int got = ::getgroups(count, groups.data());
        for (int i = 0; i < got; ++i)
            refusal.inGroup = refusal.inGroup || groups[static_cast<size_t>(i)] == st.st_gid;
    }
#endif
    return refusal;
}

QString readRefusedText(const ReadRefusal& refusal)
{
    // The adduser advice needs all three facts; with group "shop" and account "cashier" it reads
    // "…adduser cashier shop…".
    if (!refusal.group.isEmpty() && !refusal.inGroup && !refusal.account.isEmpty())
        return u"此账户不在 %1 组中：请管理员运行 adduser %2 %1 并重新登录"_s.arg(refusal.group,
                                                                                  refusal.account);
    return u"无法读取文件“"_s + refusal.path + u"”：此账户没有读取它的权限，请联系管理员。"_s;
}

QString systemErrorText(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return u"没有权限"_s;
    case EROFS:
        return u"磁盘是只读的"_s;
    case ENOSPC:
        return u"磁盘空间不足"_s;
#ifdef EDQUOT
    // Only where the platform defines EDQUOT.
    case EDQUOT:
        return u"超出了此账户的磁盘配额"_s;
#endif
    case EIO:
        return u"磁盘读写出错"_s;
    case ENOENT:
        return u"文件或文件夹不存在"_s;
    case ENOTDIR:
        return u"路径中有一项不是文件夹"_s;
    case ENAMETOOLONG:
        return u"路径太长"_s;
    case EMFILE:
    case ENFILE:
        return u"打开的文件太多"_s;
    case EBUSY:
    case ETXTBSY:
        return u"文件正被使用"_s;
    default:
        break;
    }
    // Numbers without words, such as 22, become "系统错误 22".
    return u"系统错误 %1"_s.arg(error);
}

} // namespace shopshell
