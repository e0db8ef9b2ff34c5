#!/usr/bin/env bash
# Builds the Debian package (release, tests off) in build-pkg/ and checks it:
# its control fields, that it holds the tool, the man page, the docs and the
# example units, and that the packaged tool and man page work.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh

fail() {
  echo "check_package.sh: $*" >&2
  exit 1
}

configure_and_build build-pkg -DCMAKE_BUILD_TYPE=Release -DTAVRICK_TESTS=OFF -DTAVRICK_WERROR=ON
(cd build-pkg && cpack -G DEB)
version=$(sed -n 's/^project(tavrick-unifier VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
shopt -s nullglob
debs=(build-pkg/tavrick-unifier_*.deb)
((${#debs[@]} == 1)) || fail "expected one package in build-pkg/, found ${#debs[@]}"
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
expect_field Maintainer 'tavrick-unifier developers <noreply@localhost>'
expect_field Section 'admin'
expect_field Architecture "$(dpkg --print-architecture)"
expect_field Depends '(.*, )?libmariadb3( \([^)]*\))?(, .*)?'
expect_field Depends '(.*, )?libc6( \([^)]*\))?(, .*)?'

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
doc=./usr/share/doc/tavrick-unifier
for path in ./usr/bin/tavrick-unifier ./usr/share/man/man1/tavrick-unifier.1.gz \
  "$doc/README.md" "$doc/examples/sample.sql" \
  "$doc/examples/systemd/tavrick-unifier.service" "$doc/examples/systemd/tavrick-unifier.timer" \
  "$doc/examples/systemd/password.conf"; do
  grep -qxF -- "$path" <<<"$contents" || fail "the package lacks $path"
done
# Nothing of the build or the tests belongs in it.
unexpected=$(grep -vE '^\./(usr/(bin|share/man/man1|share/doc/tavrick-unifier)(/.*)?|usr/share/man|usr/share/doc|usr/share|usr)?/?$' <<<"$contents" || true)
[ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
help=$("$root/usr/bin/tavrick-unifier" -help) || fail "the packaged tool failed on -help"
[ "$(head -n 1 <<<"$help")" = "Tavrick Unification" ] || fail "unexpected help text: $help"
lint=$(zcat "$root/usr/share/man/man1/tavrick-unifier.1.gz" | groff -t -man -ww -z 2>&1)
[ -z "$lint" ] || fail "the packaged man page does not render cleanly: $lint"
cmp -s "$root/${doc#./}/examples/systemd/tavrick-unifier.service" contrib/systemd/tavrick-unifier.service ||
  fail "the packaged service unit differs from contrib/systemd"
echo "== package ok: $deb"
