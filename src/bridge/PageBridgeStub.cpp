#include "PageBridge.h"

// Placeholder until the page functions land: nothing is registered.
namespace shopshell {

void registerPageScheme() {}

void installPageBridge(QWebEngineProfile*, IPageHost*) {}

} // namespace shopshell
