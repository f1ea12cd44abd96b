#!/usr/bin/env bash
# deb_test.sh PACKAGES VERSION NAME: the Debian package CPack made, NAME in
# PACKAGES (DEB-DEFAULT: Debian's own kesh-volume_VERSION_ARCH.deb, the name in
# a build without update checks; else the name of its update's download, which
# CPack takes from the update settings the program was built with), holds the
# installation under /usr with its programs stripped, compressed manual pages,
# the desktop integration and a D-Bus service file naming /usr/bin; its
# control data names the maintainer, section and the libraries found by
# dpkg-shlibdeps; lintian finds no error in it.
set -uo pipefail
packages=$1 version=$2 name=$3
[[ $name == DEB-DEFAULT ]] && name=kesh-volume_${version}_$(dpkg --print-architecture).deb
deb=$packages/$name
[[ -f $deb ]] || { echo "FAIL: no $name in $packages: $(ls "$packages" | tr '\n' ' ')"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for path in usr/bin/kesh-volume usr/bin/kesh-volume-ctl \
  usr/libexec/kesh-volume/LoginItems/kesh-volume-launcher \
  usr/libexec/kesh-volume/kesh-volume-hud \
  usr/share/applications/com.quorbel.keshvolume.desktop \
  usr/share/metainfo/com.quorbel.keshvolume.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/com.quorbel.keshvolume.svg \
  usr/share/man/man1/kesh-volume.1.gz usr/share/man/man1/kesh-volume-ctl.1.gz \
  usr/share/kesh-volume/SceneHost.html usr/share/kesh-volume/help/volume-keys.html \
  usr/share/doc/kesh-volume/copyright usr/share/doc/kesh-volume/changelog.gz \
  usr/share/dbus-1/services/com.quorbel.keshvolume.service; do
  grep -qx "\./$path" <<<"$listing" || fail "dpkg-deb -c lists no $path"
done
grep -v '^\./usr/' <<<"$listing" | grep -vx '\./' && fail "files outside /usr"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kesh-volume ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Maintainer) == "KeshVolume team <kesh-volume@quorbel.com>" ]] || fail "Maintainer: $(field Maintainer)"
[[ $(field Section) == sound ]] || fail "Section: $(field Section)"
[[ $(field Homepage) == https://www.quorbel.com/kesh-volume/ ]] || fail "Homepage: $(field Homepage)"
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libpulse0 libglib2.0-0; do
  field Depends | grep -q "$lib" || fail "Depends lacks $lib: $(field Depends)"
done

dpkg-deb -x "$deb" "$tmp/root"
for program in usr/bin/kesh-volume usr/bin/kesh-volume-ctl usr/libexec/kesh-volume/LoginItems/kesh-volume-launcher \
  usr/libexec/kesh-volume/kesh-volume-hud; do
  file -b "$tmp/root/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
grep -qx 'Exec=/usr/bin/kesh-volume --login' "$tmp/root/usr/share/dbus-1/services/com.quorbel.keshvolume.service" ||
  fail "the D-Bus service file does not start /usr/bin/kesh-volume --login"
for page in kesh-volume kesh-volume-ctl; do
  out=$(MANWIDTH=80 man --warnings -l "$tmp/root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null) &&
    [[ -z $out ]] || fail "$page.1.gz: $out"
done
[[ $("$tmp/root/usr/bin/kesh-volume" --version) == "kesh-volume $version" ]] || fail "the packaged program's version"

report=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges')
[[ -n $report ]] && echo "$report"
grep -q '^E:' <<<"$report" && fail "lintian reports errors"

((failures == 0)) && echo "the Debian package is as expected"
exit $((failures > 0))
