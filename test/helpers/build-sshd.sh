#!/usr/bin/env bash
# Builds OpenSSH's server from Debian's source package into test/.cache/openssh
# for the network tests (the machine has only the client). Reused while its
# stamp matches; run again after a failed build.
#
# Environment:
#   SSHD_SOURCE_SUITE    suite to take the source from (default: this machine's)
#   DEPS_DEBIAN_MIRROR   see scripts/lib/debian-source.sh
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
OUT=$ROOT/test/.cache/openssh
WORK=$OUT/work
STAMP=$OUT/.complete
RECIPE=1

say() { printf 'build-sshd: %s\n' "$*"; }
die() { printf 'build-sshd: error: %s\n' "$*" >&2; exit 1; }
run() {
	local log=$WORK/logs/$1.log
	shift
	if ! "$@" >>"$log" 2>&1; then
		tail -n 40 "$log" >&2
		die "'$*' failed (full log: $log)"
	fi
}

stamp_ok() { [ -f "$STAMP" ] && grep -qx "recipe=$RECIPE" "$STAMP" && [ -x "$OUT/sbin/sshd" ]; }
stamp_ok && exit 0

mkdir -p "$OUT"
# Test files run side by side; one of them builds, the others wait.
exec 9>"$OUT/.lock"
flock 9
stamp_ok && exit 0

# shellcheck source=../../scripts/lib/debian-source.sh
. "$ROOT/scripts/lib/debian-source.sh"

rm -rf "$WORK" "$OUT/sbin" "$OUT/empty"
mkdir -p "$WORK/logs"
started=$(date +%s)

DEBIAN_APT_LOG=$WORK/logs/apt.log
codename=$(debian_codename)
suite=${SSHD_SOURCE_SUITE:-$codename}
find_mirror "$codename"
mirror_keyrings "$suite"
say "fetching the $suite source index"
private_apt "$WORK/apt" "$suite"
fetch_source "$WORK/src" openssh
version=$FETCHED

# Without PAM, password logins check the shadow database, which only root
# can read. Privilege separation chroots into a directory of our own as
# "nobody" when sshd runs as root.
say "building sshd $version"
cd "$WORK/src/openssh"
# Debian regenerates configure from its patched configure.ac; without
# autoconf the shipped one serves, as the patches it misses (GSSAPI,
# SELinux, systemd) are all configured off here.
touch configure config.h.in
run configure ./configure \
	--prefix="$OUT" \
	--sysconfdir="$OUT/etc" \
	--with-privsep-path="$OUT/empty" \
	--with-privsep-user=nobody \
	--with-default-path=/usr/local/bin:/usr/bin:/bin \
	--without-pam \
	--without-selinux \
	--without-kerberos5 \
	--without-libedit \
	--without-ldns \
	--without-security-key-builtin \
	--disable-strip
run make make -j"$(nproc 2>/dev/null || echo 4)" sshd
mkdir -p "$OUT/sbin" "$OUT/empty"
chmod 755 "$OUT/empty"
install -m 755 sshd "$OUT/sbin/sshd"

cat >"$STAMP" <<STAMP
recipe=$RECIPE
openssh=$version
seconds=$(($(date +%s) - started))
STAMP
cd "$ROOT"
rm -rf "$WORK"
say "done: sshd $version in $(sed -n 's/^seconds=//p' "$STAMP") s"
