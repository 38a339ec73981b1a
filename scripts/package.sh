#!/usr/bin/env bash
# Builds the Debian packages into build-deb/:
#   shopshell_<version>_<arch>.deb             the program (production)
#   shopshell-simulators_<version>_<arch>.deb  the simulated card readers (demo and tests)
#
#   scripts/package.sh
#
# The packaged build fixes the admin settings' folder at /etc/shopshell (each user's data
# folder is then ~/.local/share/shopshell) and installs under /usr;
# no tests or benchmarks are built in it.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHOPSHELL_WERROR=ON \
    -DSHOPSHELL_TESTS=OFF -DSHOPSHELL_BENCH=OFF -DSHOPSHELL_BUILTIN_SIMULATORS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DSHOPSHELL_ADMIN_DIR=/etc/shopshell -USHOPSHELL_DATA_DIR "${launcher[@]}" >/dev/null
cmake --build build-deb
rm -f build-deb/*.deb
(cd build-deb && cpack -G DEB >/dev/null)
ls build-deb/*.deb
