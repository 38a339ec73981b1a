// Shared by the demo pages: the web application's helper that the shell's server switch
// relies on.
function isNull(value) {
    return value === null || value === undefined || value === "";
}

// Tells the demo server when a page has finished loading (the start-up benchmark times
// the first load end with it).
window.addEventListener("load", function () {
    if (navigator.sendBeacon)
        navigator.sendBeacon("/loaded?page=" + encodeURIComponent(location.pathname));
});
