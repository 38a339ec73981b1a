var PAGE_FUNCTIONS = ["LoadIC", "LoadPic", "GetFinger", "VFinger", "VPic", "VKQ", "GetSeri",
  "GetVer", "GetKeys", "GetPrinter", "OpenCashBox", "QPrint", "QUpdate", "GetToken"];
function typesNow() {
  return PAGE_FUNCTIONS.map(function (n) { return typeof window[n]; }).join(",");
}
function show(v) { return v === undefined ? "undefined" : typeof v + ":" + v; }
// Runs a page function when the parent asks, and reports the result and its timing.
window.addEventListener("message", function (e) {
  var d = e.data;
  if (!d || d.cmd !== "later") return;
  setTimeout(function () {
    var start = Date.now();
    var value = show(window[d.fn].apply(null, d.args || []));
    var end = Date.now();
    e.source.postMessage({ cmd: "result", value: value, start: start, end: end }, "*");
  }, d.delay || 0);
});
window.frameResults = [];
window.addEventListener("message", function (e) {
  if (e.data && e.data.cmd === "result") window.frameResults.push(e.data);
});
window.frameReady = false;
window.addEventListener("message", function (e) {
  if (e.data && e.data.cmd === "ready") window.frameReady = true;
});
if (window.parent !== window) window.parent.postMessage({ cmd: "ready" }, "*");
