#!/usr/bin/env bash
# Builds the Debian package (release, tests off, the distribution's
# hardening flags) in build-pkg/ and checks it: its control fields and
# maintainer scripts, that it holds the tool, the man page, the docs, the
# units, the settings file and the system user, that the packaged tool and
# man page work, and that lintian finds no error or warning (its notes are
# shown).
#
#   scripts/check_package.sh [BUILD_DIR]     (default build-pkg)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh

fail() {
  echo "check_package.sh: $*" >&2
  exit 1
}

build=${1:-build-pkg}
# What a Debian package build passes the compiler: fortified functions,
# strong stack protector, format checks, RELRO and BIND_NOW (hardening=+all
# adds the last), PIE by the compiler's default. CMake reads CXXFLAGS and
# LDFLAGS from the environment when it configures; CPPFLAGS it does not, so
# they go with CXXFLAGS.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRICK_TESTS=OFF -DTAVRICK_WERROR=ON
(cd "$build" && cpack -G DEB)
version=$(sed -n 's/^project(tavrick-unifier VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
shopt -s nullglob
debs=("$build"/tavrick-unifier_*.deb)
((${#debs[@]} == 1)) || fail "expected one package in $build/, found ${#debs[@]}"
deb=${debs[0]}
echo "== $deb"
dpkg-deb -I "$deb"

field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {  # NAME PATTERN (an extended regex for the whole value)
  local value
  value=$(field "$1")
  [[ $value =~ ^$2$ ]] || fail "$1 is '$value', expected /$2/"
}
expect_field Package 'tavrick-unifier'
expect_field Version "${version//./\\.}-1"
expect_field Maintainer "$(sed -n 's/^set(TAVRICK_MAINTAINER "\(.*\)")$/\1/p' cmake/Packaging.cmake)"
expect_field Maintainer '[^<]+ <tavrick-unifier@packages\.invalid>'
expect_field Section 'admin'
expect_field Architecture "$(dpkg --print-architecture)"
expect_field Depends '(.*, )?libmariadb3( \([^)]*\))?(, .*)?'
expect_field Depends '(.*, )?libc6( \([^)]*\))?(, .*)?'
expect_field Depends '(.*, )?adduser(, .*)?'

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
doc=./usr/share/doc/tavrick-unifier
for path in ./usr/bin/tavrick-unifier ./usr/share/man/man1/tavrick-unifier.1.gz \
  "$doc/README.md" "$doc/fault-matrix.md" "$doc/copyright" "$doc/changelog.Debian.gz" \
  "$doc/examples/sample.sql" "$doc/examples/cron/tavrick-unifier" \
  "$doc/examples/cron/tavrick-unifier.logrotate" \
  ./lib/systemd/system/tavrick-unifier.service ./lib/systemd/system/tavrick-unifier.timer \
  ./etc/tavrick-unifier/tavrick-unifier.conf ./usr/lib/sysusers.d/tavrick-unifier.conf; do
  grep -qxF -- "$path" <<<"$contents" || fail "the package lacks $path"
done
# Nothing of the build or the tests belongs in it, and no password file: the
# site writes that.
unexpected=$(grep -vxE '\./((usr|usr/share|usr/share/man|usr/lib|lib|lib/systemd|etc)/?|(usr/bin|usr/share/man/man1|usr/share/doc|usr/share/lintian|usr/lib/sysusers\.d|lib/systemd/system|etc/tavrick-unifier)(/.*)?)' <<<"$contents" || true)
[ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"

# The settings file is a conffile (an upgrade keeps the site's edits), and
# the maintainer scripts are there, executable.
control=$(mktemp -d)
root=$(mktemp -d)
trap 'rm -rf "$control" "$root"' EXIT
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles")" = /etc/tavrick-unifier/tavrick-unifier.conf ] ||
  fail "conffiles is '$(cat "$control/conffiles")'"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "the package has no executable $script"
  sh -n "$control/$script" || fail "$script does not parse"
done
# The install enables and starts nothing.
! grep -nE 'systemctl[^|]*(enable|start)|deb-systemd-(helper|invoke)[^|]*(enable|start)' \
  "$control/postinst" || fail "postinst enables or starts a unit"

dpkg-deb -x "$deb" "$root"
help=$("$root/usr/bin/tavrick-unifier" -help) || fail "the packaged tool failed on -help"
[ "$(head -n 1 <<<"$help")" = "Tavrick Unification" ] || fail "unexpected help text: $help"
# The hardening flags reached the binary: lintian only notes their absence.
bin=$root/usr/bin/tavrick-unifier
dynamic=$(readelf -d "$bin")
grep -qE '\(FLAGS\).*BIND_NOW' <<<"$dynamic" || fail "the tool is not linked with BIND_NOW"
grep -qE '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "the tool is not a PIE"
readelf -lW "$bin" | grep -q GNU_RELRO || fail "the tool has no RELRO segment"
symbols=$(nm -D "$bin")
grep -q ' __stack_chk_fail@' <<<"$symbols" || fail "the tool has no stack protector"
grep -qE ' __[a-z]+_chk@' <<<"$symbols" || fail "the tool calls no fortified function"
lint=$(zcat "$root/usr/share/man/man1/tavrick-unifier.1.gz" | groff -t -man -ww -z 2>&1)
[ -z "$lint" ] || fail "the packaged man page does not render cleanly: $lint"
for unit in tavrick-unifier.service tavrick-unifier.timer; do
  cmp -s "$root/lib/systemd/system/$unit" "contrib/systemd/$unit" ||
    fail "the packaged $unit differs from contrib/systemd"
done

echo "== lintian $deb"
# lintian warns on stderr that it runs as root (CI does); that is no finding.
findings=$(lintian --info --display-info --pedantic "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$findings" ] || echo "$findings"
if grep -qE '^[EW]: ' <<<"$findings"; then
  fail "lintian found errors or warnings in $deb"
fi
echo "lintian: no error or warning ($(grep -cE '^[IPX]: ' <<<"$findings" || true) notes)"
echo "== package ok: $deb"
