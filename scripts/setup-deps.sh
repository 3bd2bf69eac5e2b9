#!/usr/bin/env bash
# Builds static, position-independent libssh2 and libgit2 into deps/prefix so
# the addon links them in and only needs libc, OpenSSL and zlib at run time.
#
# Sources are Debian's packages from the next release (trixie), fetched by apt
# through a private configuration so apt still checks the archive signature
# and the .dsc hashes, and unpacked with dpkg-source so Debian's patches apply.
#
# Environment:
#   DEPS_DEBIAN_MIRROR   mirror URI to use instead of the one apt is set up with
#   DEPS_SOURCE_SUITE    suite to take the sources from (default: trixie)
#   DEPS_KEEP_WORK=1     keep deps/work after a successful build
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
DEPS=$ROOT/deps
PREFIX=$DEPS/prefix
WORK=$DEPS/work
STAMP=$PREFIX/.complete

# Bump whenever the build recipe changes so existing prefixes get rebuilt.
RECIPE=1
LIBGIT2_SERIES=1.9
LIBSSH2_SERIES=1.11
SOURCE_SUITE=${DEPS_SOURCE_SUITE:-trixie}

# libgit2's +ds tarball drops the bundled llhttp and pcre, so the HTTP parser
# comes from bookworm's libhttp-parser-dev (as Debian's own libgit2 does) and
# regexes use glibc's regcomp. python3 is only used by libgit2's tests.
BUILD_PKGS=(build-essential cmake pkg-config libssl-dev zlib1g-dev
	libhttp-parser-dev dpkg-dev ca-certificates debian-archive-keyring)

say() { printf 'setup-deps: %s\n' "$*"; }
die() { printf 'setup-deps: error: %s\n' "$*" >&2; exit 1; }

stamp_ok() {
	[ -f "$STAMP" ] && grep -qx "recipe=$RECIPE" "$STAMP" &&
		grep -qx "prefix=$PREFIX" "$STAMP"
}

use_stamp() {
	local v
	v=$(sed -n 's/^libgit2=//p' "$STAMP")
	say "deps/prefix is up to date (libgit2 $v)"
	exit 0
}

stamp_ok && use_stamp

if command -v pkg-config >/dev/null 2>&1 &&
	pkg-config --exists 'libgit2 >= 1.9' 'libgit2 < 1.10'; then
	say "using system libgit2 $(pkg-config --modversion libgit2)"
	exit 0
fi

mkdir -p "$DEPS"
# npm may run installs side by side; let one of them do the build.
if command -v flock >/dev/null 2>&1; then
	exec 9>"$DEPS/.lock"
	flock 9
	stamp_ok && use_stamp
fi

trap 'printf "setup-deps: error: failed at line %s\n" "$LINENO" >&2' ERR

# --- fresh tree ---------------------------------------------------------------

# Whatever is here lacks a valid stamp, so start from scratch.
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK/logs" "$PREFIX"
JOBS=$(nproc 2>/dev/null || echo 2)

# run LOGNAME CMD...: quiet unless it fails, then show the end of the log.
run() {
	local log=$WORK/logs/$1.log
	shift
	if ! "$@" >>"$log" 2>&1; then
		tail -n 40 "$log" >&2
		die "'$*' failed (full log: ${log#"$ROOT"/})"
	fi
}

# --- build packages ---------------------------------------------------------

command -v dpkg-query >/dev/null 2>&1 ||
	die "needs a Debian-based system (dpkg-query not found)"

missing=()
for p in "${BUILD_PKGS[@]}"; do
	case $(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true) in
	ii*) ;;
	*) missing+=("$p") ;;
	esac
done

if [ ${#missing[@]} -gt 0 ]; then
	install_cmd="apt-get install -y --no-install-recommends ${missing[*]}"
	if [ "$(id -u)" -ne 0 ]; then
		say "missing build packages: ${missing[*]}"
		say "install them as root with:"
		printf '  %s\n' "$install_cmd" >&2
		die "build packages missing (not root, cannot install)"
	fi
	export DEBIAN_FRONTEND=noninteractive
	# Only refresh the lists when apt knows no candidate for a package.
	for p in "${missing[@]}"; do
		cand=$(apt-cache policy "$p" 2>/dev/null | awk '/Candidate:/ {print $2}')
		if [ -z "$cand" ] || [ "$cand" = "(none)" ]; then
			say "apt-get update"
			run apt-install apt-get update
			break
		fi
	done
	say "installing ${missing[*]}"
	if ! apt-get install -y --no-install-recommends "${missing[@]}" \
		>>"$WORK/logs/apt-install.log" 2>&1; then
		# Stale lists give 404s; refresh once and retry.
		say "apt-get update and retry"
		run apt-install apt-get update
		run apt-install apt-get install -y --no-install-recommends "${missing[@]}"
	fi
fi

# --- private apt configuration for the source suite -------------------------

# shellcheck source=lib/debian-source.sh
. "$ROOT/scripts/lib/debian-source.sh"

codename=$(debian_codename)
select_mirror "$codename" "$SOURCE_SUITE"
say "fetching $SOURCE_SUITE source index from $DEBIAN_MIRROR"
private_apt "$WORK/apt" "$SOURCE_SUITE"
SRC=$WORK/src

LIBSSH2_VERSION=$(pick_version libssh2 "$LIBSSH2_SERIES")
LIBGIT2_VERSION=$(pick_version libgit2 "$LIBGIT2_SERIES")
fetch_source "$SRC" libssh2 "$LIBSSH2_VERSION"
fetch_source "$SRC" libgit2 "$LIBGIT2_VERSION"

# --- libssh2 ----------------------------------------------------------------

CMAKE_COMMON=(
	-DCMAKE_BUILD_TYPE=Release
	-DCMAKE_INSTALL_PREFIX="$PREFIX"
	-DCMAKE_INSTALL_LIBDIR=lib
	-DCMAKE_PREFIX_PATH="$PREFIX"
	-DCMAKE_POSITION_INDEPENDENT_CODE=ON
	-DBUILD_SHARED_LIBS=OFF
)

# Debian's libssh2 uses gcrypt and appends -lgpg-error to the .pc; ours uses
# OpenSSL, and a stray -lgpg-error would break static links.
sed -i 's/ -lgpg-error//' "$SRC/libssh2/libssh2.pc.in"

say "building libssh2 (static, OpenSSL, zlib)"
run libssh2 cmake -S "$SRC/libssh2" -B "$WORK/build-libssh2" "${CMAKE_COMMON[@]}" \
	-DBUILD_STATIC_LIBS=ON \
	-DCRYPTO_BACKEND=OpenSSL \
	-DENABLE_ZLIB_COMPRESSION=ON \
	-DBUILD_EXAMPLES=OFF \
	-DBUILD_TESTING=OFF
run libssh2 cmake --build "$WORK/build-libssh2" --parallel "$JOBS"
run libssh2 cmake --install "$WORK/build-libssh2"
[ -f "$PREFIX/lib/libssh2.a" ] || die "libssh2.a was not installed"

# --- http-parser --------------------------------------------------------------

# Copied into the prefix so "-L<prefix>/lib -lhttp_parser" picks the static
# archive and the addon does not need libhttp-parser2.9 at run time.
hp_lib=$(dpkg -L libhttp-parser-dev | grep '/libhttp_parser\.a$' | head -n 1)
hp_hdr=$(dpkg -L libhttp-parser-dev | grep '/http_parser\.h$' | head -n 1)
{ [ -f "$hp_lib" ] && [ -f "$hp_hdr" ]; } || die "libhttp-parser-dev lacks libhttp_parser.a or http_parser.h"
cp "$hp_lib" "$PREFIX/lib/"
mkdir -p "$PREFIX/include"
cp "$hp_hdr" "$PREFIX/include/"
HTTP_PARSER_VERSION=$(dpkg-query -W -f='${Version}' libhttp-parser-dev)

# --- libgit2 ----------------------------------------------------------------

# Release gives -DNDEBUG; GIT_ASSERT stays the error-returning kind since
# neither _DEBUG nor GIT_ASSERT_HARD is defined.
say "building libgit2 (static, OpenSSL, libssh2)"
run libgit2 env PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" \
	cmake -S "$SRC/libgit2" -B "$WORK/build-libgit2" "${CMAKE_COMMON[@]}" \
	-DBUILD_TESTS=OFF \
	-DBUILD_CLI=OFF \
	-DBUILD_EXAMPLES=OFF \
	-DBUILD_FUZZERS=OFF \
	-DUSE_HTTPS=OpenSSL \
	-DUSE_SSH=libssh2 \
	-DUSE_SHA1=CollisionDetection \
	-DUSE_SHA256=OpenSSL \
	-DREGEX_BACKEND=regcomp \
	-DUSE_HTTP_PARSER=http-parser \
	-DHTTP_PARSER_INCLUDE_DIR="$PREFIX/include" \
	-DHTTP_PARSER_LIBRARY="$PREFIX/lib/libhttp_parser.a" \
	-DUSE_NTLMCLIENT=OFF \
	-DUSE_GSSAPI=OFF \
	-DUSE_THREADS=ON \
	-DUSE_BUNDLED_ZLIB=OFF
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$WORK/build-libgit2/CMakeCache.txt" ||
	die "libgit2 was not configured as a Release build"
run libgit2 cmake --build "$WORK/build-libgit2" --parallel "$JOBS"
run libgit2 cmake --install "$WORK/build-libgit2"

rm -rf "$PREFIX/share/man" "$PREFIX/share/doc"
for f in lib/libgit2.a lib/libssh2.a lib/pkgconfig/libgit2.pc lib/pkgconfig/libssh2.pc include/git2.h; do
	[ -f "$PREFIX/$f" ] || die "missing $f in deps/prefix after install"
done

# --- link information for the addon's CMake ---------------------------------

export PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig"
ldflags=$(pkg-config --static --libs libgit2) ||
	die "pkg-config cannot resolve the static libgit2 link line"
ldflags=${ldflags%"${ldflags##*[! ]}"}
cflags=$(pkg-config --cflags libgit2)
cflags=${cflags%"${cflags##*[! ]}"}
version=$(pkg-config --modversion libgit2)
case $version in
"$LIBGIT2_SERIES".*) ;;
*) die "installed libgit2 reports version $version, expected $LIBGIT2_SERIES.x" ;;
esac

# Static archives from the prefix by full path, everything else by name.
libs=
for l in $(pkg-config --static --libs-only-l libgit2); do
	n=${l#-l}
	if [ -f "$PREFIX/lib/lib$n.a" ]; then
		libs="$libs;$PREFIX/lib/lib$n.a"
	else
		libs="$libs;$n"
	fi
done
other=$(pkg-config --static --libs-only-other libgit2 | sed 's/^ *//; s/ *$//; s/  */;/g')

cat >"$PREFIX/deps.cmake" <<EOF
# Written by scripts/setup-deps.sh: static libgit2 $LIBGIT2_VERSION with libssh2 $LIBSSH2_VERSION.
set(LIBGIT2_DEPS_PREFIX "$PREFIX")
set(LIBGIT2_DEPS_VERSION "$version")
set(LIBGIT2_DEPS_INCLUDE_DIRS "$PREFIX/include")
# In link order; system libraries (OpenSSL, zlib) stay shared.
set(LIBGIT2_DEPS_LIBRARIES "${libs#;}")
set(LIBGIT2_DEPS_LINK_OPTIONS "$other")
# Same as: pkg-config --static --cflags/--libs libgit2
set(LIBGIT2_DEPS_CFLAGS "$cflags")
set(LIBGIT2_DEPS_LDFLAGS "$ldflags")
EOF

# Written last: its presence means the prefix is complete.
cat >"$STAMP" <<EOF
recipe=$RECIPE
prefix=$PREFIX
libgit2=$LIBGIT2_VERSION
libssh2=$LIBSSH2_VERSION
http-parser=$HTTP_PARSER_VERSION
EOF

[ "${DEPS_KEEP_WORK:-}" = 1 ] || rm -rf "$WORK"
say "done: libgit2 $LIBGIT2_VERSION, libssh2 $LIBSSH2_VERSION in deps/prefix"
