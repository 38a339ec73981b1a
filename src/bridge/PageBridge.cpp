/*
 * Puts the page functions on a web engine profile. pageFunctionScript fills the script head with
 * the scheme name and adds one define per name from RegisterPageFunctions. installPageBridge
 * injects that script into every frame, while a PageSchemeHandler on the same profile answers the
 * synchronous requests the script makes. registerPageScheme has to run earlier, before the
 * application object exists.
 */
#include "PageBridge.h"

#include "PageFunctions.h"
#include "PageSchemeHandler.h"

#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlScheme>

using namespace Qt::StringLiterals;

namespace shopshell {

namespace {

// Runs in every frame before the page's own scripts. Everything a call uses is taken
// before the page can replace it; a call never throws and gives undefined on any failure.
// Only strings and finite numbers travel as themselves, every other value as null.
const QString kScriptHead = uR"JS((function () {
'use strict';
var g = window;
var XHR = g.XMLHttpRequest;
if (typeof XHR !== 'function') return;
var open = XHR.prototype.open;
var send = XHR.prototype.send;
var getOwn = Object.getOwnPropertyDescriptor;
var statusOf = getOwn(XHR.prototype, 'status').get;
var textOf = getOwn(XHR.prototype, 'responseText').get;
var apply = Reflect.apply;
var stringify = JSON.stringify;
var encode = encodeURIComponent;
var finite = Number.isFinite;
var base = 'SCHEME:';
// The engine refuses longer addresses.
var maxUrl = 2097152;
function call(name, args) {
  try {
    var json = '[';
    for (var i = 0; i < args.length; i++) {
      var v = args[i];
      var t = typeof v;
      json += (i ? ',' : '') +
        (t === 'string' || (t === 'number' && finite(v)) ? stringify(v) : 'null');
    }
    json += ']';
    var url = base + name + '?' + encode(json);
    if (url.length > maxUrl) return undefined;
    var x = new XHR();
    apply(open, x, ['GET', url, false]);
    apply(send, x, []);
    if (apply(statusOf, x, []) !== 200) return undefined;
    return apply(textOf, x, []);
  } catch (e) {
    return undefined;
  }
}
function define(name) {
  g[name] = function () { return call(name, arguments); };
}
)JS"_s;

} // namespace

QString pageOrigin(const QUrl& url)
{
    // An invalid address, or one without a host (file:, data:, opaque), has no origin and gives
    // "".
    if (!url.isValid() || url.host().isEmpty())
        return {};
    const QString scheme = url.scheme().toLower();
    // Only these four schemes have a known default port. Any other address must carry its own
    // port, or url.port(-1) gives -1 and the result is "".
    int defaultPort = -1;
    if (scheme == u"http"_s || scheme == u"ws"_s)
        defaultPort = 80;
    else if (scheme == u"https"_s || scheme == u"wss"_s)
        defaultPort = 443;
    const int port = url.port(defaultPort);
    if (scheme.isEmpty() || port < 0)
        return {};
    QUrl origin;
    origin.setScheme(scheme);
    origin.setHost(url.host(QUrl::FullyEncoded).toLower());
    origin.setPort(port);
    return origin.toString(QUrl::FullyEncoded);
}

QString pageFunctionScript()
{
    QString script = kScriptHead;
    // The quotes are part of the match, so only the string literal in the head changes, and base
    // becomes 'shopshell:'.
    script.replace(u"'SCHEME:'"_s, u"'"_s + kPageSchemeName + u":'"_s);
    const QStringList names = RegisterPageFunctions();
    for (const QString& name : names)
        script += u"define('"_s + name + u"');\n"_s;
    script += u"})();\n"_s;
    return script;
}

void registerPageScheme()
{
    const QByteArray name = kPageSchemeName.toLatin1();
    // A scheme of this name already registered ends the call, so repeated calls register it once.
    if (QWebEngineUrlScheme::schemeByName(name).name() == name)
        return;
    QWebEngineUrlScheme scheme(name);
    // Path syntax suits addresses without a host, such as "shopshell:LoadIC?...", as the script
    // builds them.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    // Cross-origin pages, https pages and pages with a content security policy all call it.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void installPageBridge(QWebEngineProfile* profile, IPageHost* host, PageDevices devices)
{
    auto* handler = new PageSchemeHandler(host, std::move(devices), profile);
    profile->installUrlSchemeHandler(kPageSchemeName.toLatin1(), handler);

    QWebEngineScript script;
    script.setName(u"shopshell-page-functions"_s);
    script.setWorldId(QWebEngineScript::MainWorld);
    // Injecting at document creation puts the functions in place before any page script runs, and
    // the main world makes them visible on the page's own window.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(pageFunctionScript());
    profile->scripts()->insert(script);
}

} // namespace shopshell
