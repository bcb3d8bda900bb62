#!/bin/sh
# Installs the Debian packages palvorin-driver needs, when they are missing.
#   install-deps.sh build   what building and running the program needs
#   install-deps.sh test    that, plus what the test suite needs
# This script owns the package list; nothing else installs packages.
set -eu

BUILD_PACKAGES="build-essential cmake pkg-config libgtest-dev libbenchmark-dev nlohmann-json3-dev
  libcurl4-openssl-dev ca-certificates libxml2-dev zlib1g-dev libssl-dev libcxx-serial-dev libpaho-mqtt-dev
  libgtk-3-dev libayatana-appindicator3-dev xdg-utils fonts-wqy-microhei"
TEST_PACKAGES="locales python3 python3-websockets python3-paho-mqtt chromium openssl mosquitto mosquitto-clients
  xvfb dbus dbus-daemon python3-dbus python3-gi gir1.2-gtk-3.0"
TEST_LOCALES="de_DE.UTF-8"

mode="${1:-build}"
case "$mode" in
  build) wanted="$BUILD_PACKAGES" ;;
  test) wanted="$BUILD_PACKAGES $TEST_PACKAGES" ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac

missing=""
for pkg in $wanted; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $pkg" ;;
  esac
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else echo "install-deps: run as root to install:$missing" >&2; exit 1
  fi
}

if [ -n "$missing" ]; then
  echo "install-deps: installing$missing"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update
  # shellcheck disable=SC2086
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi

if [ "$mode" = test ]; then
  for loc in $TEST_LOCALES; do
    short=$(echo "$loc" | sed 's/UTF-8/utf8/')
    if ! locale -a 2>/dev/null | grep -qx "$short"; then
      echo "install-deps: generating locale $loc"
      if ! grep -q "^$loc UTF-8" /etc/locale.gen 2>/dev/null; then
        echo "$loc UTF-8" | as_root tee -a /etc/locale.gen >/dev/null
      fi
      as_root locale-gen >/dev/null
    fi
  done
fi
