#include "CardAccess.h"

// Placeholder until the card readers land: no card is ever read.
namespace shopshell {

QString ReadCardNo(const QString&)
{
    return {};
}

} // namespace shopshell
