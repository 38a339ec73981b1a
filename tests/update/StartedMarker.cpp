// A small program that the verified-start tests start: it writes its marker and the number
// of its arguments into "started.txt" in its working folder. The tests make a second program
// from its bytes by changing the marker.
#include <cstdio>

namespace {
const char kMarker[] = "MARKER-A";
}

int main(int argc, char**)
{
    std::FILE* out = std::fopen("started.txt.new", "w");
    if (!out)
        return 1;
    std::fprintf(out, "%s %d", kMarker, argc - 1);
    if (std::fclose(out) != 0)
        return 1;
    // Whole or not at all: the test may look at any moment.
    return std::rename("started.txt.new", "started.txt") == 0 ? 0 : 1;
}
