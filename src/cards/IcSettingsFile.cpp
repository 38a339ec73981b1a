/*
 * Reads and writes section ICSET of a settings file through profile's batch calls, one access per
 * direction, with the four key names held as constants shared by both.
 */
#include "IcSettingsFile.h"

#include "common/Profile.h"

namespace shopshell {

namespace {
const QString kSection = QStringLiteral("ICSET");
const QString kType = QStringLiteral("IC_ICTYPE");
const QString kRate = QStringLiteral("IC_ICRATE");
const QString kCom = QStringLiteral("IC_COM");
const QString kPwd = QStringLiteral("IC_ICPWD");
} // namespace

ICSettings readIcSettingsFrom(const QString& file, const ICSettings& defaults)
{
    // Each key goes in with its default, and the answers come back in the same order: type, rate,
    // com, pwd.
    const QStringList v = profile::readMany(file, kSection,
                                            {{kType, defaults.icType},
                                             {kRate, defaults.icRate},
                                             {kCom, defaults.icCom},
                                             {kPwd, defaults.icPwd}});
    // A result of any other size is not mapped to fields; the defaults are returned whole.
    if (v.size() != 4)
        return defaults;
    return ICSettings{v.at(0), v.at(1), v.at(2), v.at(3)};
}

void writeIcSettingsTo(const QString& file, const ICSettings& values)
{
    // The keys are written as COM, rate, password, type, which differs from the reading order;
    // each value stays paired with its key by name.
    profile::writeMany(file, kSection,
                       {{kCom, values.icCom},
                        {kRate, values.icRate},
                        {kPwd, values.icPwd},
                        {kType, values.icType}});
}

} // namespace shopshell
