// Shared by the demo pages: the web application's helper that the shell's server switch
// relies on.
function isNull(value) {
    return value === null || value === undefined || value === "";
}
