#!/usr/bin/env bash
# metadata_test.sh TREE: the desktop integration an installation tree (the
# build folder, laid out as one) carries: the desktop entry passes
# desktop-file-validate, the AppStream metadata passes appstreamcli with no
# warning and names that entry, the icon the entry names is in the hicolor
# theme, the screenshots the metadata shows are shipped, and both manual pages
# render without a warning.
set -uo pipefail
tree=$1
id=com.quorbel.keshvolume
entry=$tree/share/applications/$id.desktop
metainfo=$tree/share/metainfo/$id.metainfo.xml
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

out=$(desktop-file-validate "$entry" 2>&1) && [[ -z $out ]] || fail "desktop-file-validate: $out"

# Errors fail validation; warnings pass it, so they are looked for too.
out=$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1)
status=$?
((status == 0)) || fail "appstreamcli (status $status): $out"
grep -E '^[EW]:' <<<"$out" && fail "appstreamcli reports errors or warnings"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metadata does not launch $id.desktop"
for binary in kesh-volume kesh-volume-ctl; do
  grep -q "<binary>$binary</binary>" "$metainfo" || fail "the metadata does not provide $binary"
  [[ -x $tree/bin/$binary ]] || fail "no bin/$binary"
done
version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -n1)
[[ $version == "$(env -i "$tree/bin/kesh-volume" --version | cut -d' ' -f2)" ]] ||
  fail "the metadata's newest release $version is not the program's version"
for url in $(sed -n 's|.*<image[^>]*>\(https://[^<]*\)</image>.*|\1|p' "$metainfo"); do
  shot=$tree/share/kesh-volume/screenshots/$(basename "$url")
  [[ $(file -b --mime-type "$shot" 2>/dev/null) == image/png ]] || fail "no screenshot $shot for $url"
done
[[ $(sed -n 's|.*<image|&|p' "$metainfo" | wc -l) -ge 3 ]] || fail "fewer than three screenshots"

icon=$(sed -n 's/^Icon=//p' "$entry")
[[ $icon == "$id" ]] || fail "the entry's icon is \"$icon\""
found=$(find "$tree/share/icons/hicolor" -path "*/apps/$icon.*" 2>/dev/null | head -n1)
[[ -n $found ]] || fail "no $icon in $tree/share/icons/hicolor"
[[ $found != *scalable* || $(file -b --mime-type "$found") == image/svg+xml ]] ||
  fail "$found is not an SVG image"

for page in kesh-volume kesh-volume-ctl; do
  file=$tree/share/man/man1/$page.1
  [[ -f $file ]] || { fail "no manual page $file"; continue; }
  out=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null) && [[ -z $out ]] ||
    fail "man --warnings -l $file: $out"
  out=$(groff -ww -z -man "$file" 2>&1) && [[ -z $out ]] || fail "groff -ww $file: $out"
  MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q '^EXIT STATUS' || fail "$page(1) has no EXIT STATUS"
done

((failures == 0)) && echo "desktop entry, metadata, icon, screenshots and manual pages as expected"
exit $((failures > 0))
