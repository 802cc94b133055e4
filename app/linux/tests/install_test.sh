#!/usr/bin/env bash
# install_test.sh BUILD [ARCHIVE]
# Installs the Linux launcher's component from the build folder BUILD into a fresh prefix and
# checks what a player gets: exactly the program, its desktop entry and its three icons; a program
# that runs from there on system libraries only, with no run path into the build; icons of the size
# their folder names; a desktop entry whose program and icon are the installed ones. With ARCHIVE
# (the .tar.gz that cpack made) the archive must unpack to the very same files.
# DESKTOP_FILE_VALIDATE, when set, names desktop-file-validate, which then checks the entry too.
set -euo pipefail

build=$(cd "$1" && pwd -P)
archive=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

app_id=com.wrensagas.launcher
program=wren-sagas
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" --component launcher >/dev/null

# --- exactly these files, nothing else (no test programs, no libraries, no headers) -------------
expected="bin/$program
share/applications/$app_id.desktop
share/icons/hicolor/128x128/apps/$app_id.png
share/icons/hicolor/256x256/apps/$app_id.png
share/icons/hicolor/32x32/apps/$app_id.png"
actual=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$(LC_ALL=C sort <<<"$expected")" ] ||
  fail "installed files differ from the expected set:
$(diff <(LC_ALL=C sort <<<"$expected") <(echo "$actual") || true)"

# --- the program ----------------------------------------------------------------------------------
exe=$prefix/bin/$program
[ -f "$exe" ] && [ -x "$exe" ] || fail "$exe is not an executable file"
[ "$(head -c4 "$exe" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || fail "$exe is not an ELF file"
source_dir=$(cd "$(dirname "$0")/../../.." && pwd -P)
while read -r path; do
  case "$path" in
    *"$build"* | *"$source_dir"* | *"$prefix"*) fail "run path of the installed program points into a build: $path" ;;
  esac
done < <(readelf -d "$exe" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p' | tr ':' '\n')

# Every library resolves, and each comes from an installed Debian package (not from the build, the
# prefix or a copy somewhere else).
libraries=$(ldd "$exe")
if grep -q 'not found' <<<"$libraries"; then
  fail "unresolved libraries: $(grep 'not found' <<<"$libraries")"
fi
# (Debian merges /lib into /usr/lib: a package may list either spelling, or the link's target.)
while read -r lib; do
  printf '%s\t%s\t%s\t%s\n' "$lib" "${lib#/usr}" "/usr${lib#/usr}" "$(readlink -f "$lib")"
done < <(sed -n 's/.*=> \(\/[^ ]*\) (0x.*/\1/p' <<<"$libraries") >"$tmp/libs"
[ -s "$tmp/libs" ] || fail "ldd lists no libraries for $exe"
cat /var/lib/dpkg/info/*.list >"$tmp/packaged"
foreign=$(awk -F'\t' 'NR == FNR { packaged[$0] = 1; next }
  !($1 in packaged || $2 in packaged || $3 in packaged || $4 in packaged) { print $1 }' \
  "$tmp/packaged" "$tmp/libs")
[ -z "$foreign" ] || fail "libraries from outside the system's packages:
$foreign"

# The installed program starts: without a display it reaches the point where the window would open
# and ends with 101 (the launcher's "window could not open" status), touching only its own HOME.
mkdir -p "$tmp/home"
status=0
env -i PATH=/usr/bin:/bin HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" \
  ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
  "$exe" >"$tmp/out" 2>&1 </dev/null || status=$?
[ "$status" -eq 101 ] && grep -q "window could not open" "$tmp/out" || fail "the installed program ended with $status without a display (101 expected):
$(cat "$tmp/out")"

# --- icons: PNG files whose pixel size is the one their folder names --------------------------------
for size in 32 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$app_id.png
  [ "$(head -c8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is not a PNG file"
  dims=$(od -An -j16 -N8 -tu1 "$png" | awk '{ print $1*16777216 + $2*65536 + $3*256 + $4 "x" $5*16777216 + $6*65536 + $7*256 + $8 }')
  [ "$dims" = "${size}x${size}" ] || fail "$png is $dims pixels, in the folder for ${size}x${size}"
done

# --- the desktop entry ------------------------------------------------------------------------------
desktop=$prefix/share/applications/$app_id.desktop
[ "$(head -n1 "$desktop")" = "[Desktop Entry]" ] || fail "$desktop does not start with [Desktop Entry]"
key() {
  local values
  values=$(sed -n "s/^$1=//p" "$desktop")
  [ "$(wc -l <<<"$values")" -eq 1 ] && [ -n "$values" ] || fail "$desktop: key $1 must appear once"
  echo "$values"
}
[ "$(key Type)" = Application ] || fail "$desktop: Type is not Application"
[ "$(key Name)" = "Wren Sagas" ] || fail "$desktop: Name is '$(key Name)'"
[ "$(key Terminal)" = false ] || fail "$desktop: Terminal is not false"
[[ ";$(key Categories)" == *";Game;"* ]] || fail "$desktop: Categories lacks Game;"
[[ "$(key Categories)" == *";" ]] || fail "$desktop: Categories must end with ;"
# Exec names the installed program (found on PATH: a bare name, not a path into some build).
exec_program=$(key Exec | awk '{ print $1 }')
[ "$exec_program" = "$program" ] || fail "$desktop: Exec runs '$exec_program', not $program"
[ -x "$prefix/bin/$exec_program" ] || fail "$desktop: Exec's program is not in bin/"
# Icon names the installed icon, by theme name, in every size.
icon=$(key Icon)
for size in 32 128 256; do
  [ -f "$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png" ] ||
    fail "$desktop: icon '$icon' is not installed at ${size}x${size}"
done
# The window's WM_CLASS class, which GTK makes from the program name: the desktop matches the open
# window to this entry by it.
[ "$(key StartupWMClass)" = Wren-sagas ] || fail "$desktop: StartupWMClass is '$(key StartupWMClass)'"
if [ -n "${DESKTOP_FILE_VALIDATE:-}" ]; then
  "$DESKTOP_FILE_VALIDATE" "$desktop" || fail "desktop-file-validate rejects $desktop"
fi

# --- the archive: the same files, byte for byte, under one top folder -------------------------------
if [ -n "$archive" ]; then
  [ -f "$archive" ] || fail "no archive $archive"
  mkdir "$tmp/archive"
  tar -xzf "$archive" -C "$tmp/archive"
  tops=("$tmp/archive"/*)
  [ "${#tops[@]}" -eq 1 ] && [ -d "${tops[0]}" ] || fail "$archive must hold one top folder"
  [ "$(basename "${tops[0]}")" = "$(basename "$archive" .tar.gz)" ] ||
    fail "$archive: top folder $(basename "${tops[0]}") is not named after the archive"
  diff -r "$prefix" "${tops[0]}" >"$tmp/diff" || fail "$archive differs from the install:
$(cat "$tmp/diff")"
  [ -x "${tops[0]}/bin/$program" ] || fail "$archive: bin/$program is not executable"
fi
echo "install_test: launcher install${archive:+ and archive $(basename "$archive")} checked"
