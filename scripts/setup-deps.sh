#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks use.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
    build-essential cmake ninja-build pkg-config git ca-certificates \
    clang clang-format libclang-rt-14-dev \
    qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools qt6-pdf-dev \
    libqt6webenginecore6-bin qt6-multimedia-dev qt6-image-formats-plugins \
    libqt6svg6 qt6-qpa-plugins \
    qt6-translations-l10n \
    libgl-dev libglx-dev libvulkan-dev \
    libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev \
    libjpeg62-turbo-dev libsodium-dev libxrandr-dev libcups2-dev \
    cups cups-bsd cups-client printer-driver-cups-pdf \
    xvfb xauth x11-utils openbox imagemagick fonts-noto-cjk \
    nginx-light openssl python3 \
    espeak-ng sox poppler-utils curl \
    gstreamer1.0-plugins-good \
    pcscd libpcsclite-dev vsmartcard-vpcd \
    lintian qt6-translations-l10n procps \
    libfprint-2-dev zlib1g-dev
