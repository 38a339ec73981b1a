#pragma once

#include <QString>

namespace shopshell {

// What this account knows about a file the system would not let it read, enough to tell the
// user why in words they can act on.
struct ReadRefusal
{
    QString path;
    QString account; // this account's name
    QString group;   // the name of the group the file belongs to (empty: root's group, or unknown)
    bool inGroup = false; // this process counts as a member of that group
};

// The facts for `path` as this process sees them: its account, the file's group (the file
// is looked at without being opened, which a folder the account may enter allows) and the
// groups of this login.
ReadRefusal readRefusalOf(const QString& path);

// The sentence for a refused read. Outside the file's group (the usual cause: the account was
// not yet added to the counter users' group, or has not logged in again since):
// "此账户不在 <group> 组中：请管理员运行 adduser <account> <group> 并重新登录". Otherwise the file
// and that the account may not read it.
QString readRefusedText(const ReadRefusal& refusal);

// The system's reason for error number `error` in Chinese, for a message that names the file;
// the number itself where there are no words for it.
QString systemErrorText(int error);

} // namespace shopshell
