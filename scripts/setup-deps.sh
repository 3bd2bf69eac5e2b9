#!/usr/bin/env bash
# Builds static, position-independent libssh2, http-parser, libgit2 and
# libdeflate into deps/prefix so the addon links them in and only needs libc,
# OpenSSL and zlib at run time.
#
# Sources are Debian's packages from the next release (trixie; this release's
# where the mirror cannot deliver the next one's and the series match), fetched by apt
# through a private configuration so apt still checks the archive signature
# and the .dsc hashes, and unpacked with dpkg-source so Debian's patches apply;
# our own patches in scripts/patches/<package>/ follow Debian's series.
#
# Nothing outside the project is written and no system package is installed:
# missing build tools are named with the apt-get command that provides them.
#
# Environment:
#   DEPS_DIR             build into this directory instead of deps/
#   DEPS_DEBIAN_MIRROR   mirror URI to use instead of the one apt is set up with
#   DEPS_SOURCE_SUITE    suite to take the sources from (default: trixie)
#   DEPS_KEEP_WORK=1     keep the work tree after a successful build
#   DEPS_JOBS            parallel build jobs (default: the number of CPUs)
#   DEPS_APT_TIMEOUT     seconds apt waits for a mirror to connect or answer (default: 15)
#   DEPS_MIN_FREE_MB     free space the build needs under DEPS_DIR (default: 400)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
DEPS=${DEPS_DIR:-$ROOT/deps}
# The stamp records the physical path, which a symlinked deps/ must match.
[ -d "$DEPS" ] && DEPS=$(cd "$DEPS" && pwd -P)
PREFIX=$DEPS/prefix
WORK=$DEPS/work
STAMP=$PREFIX/.complete
PATCHES=$ROOT/scripts/patches

# Bump whenever the build recipe changes so existing prefixes get rebuilt.
RECIPE=3
LIBGIT2_SERIES=1.9
LIBSSH2_SERIES=1.11
HTTP_PARSER_SERIES=2.9
LIBDEFLATE_SERIES=1.23
SOURCE_SUITE=${DEPS_SOURCE_SUITE:-trixie}

say() { printf 'setup-deps: %s\n' "$*"; }
die() { printf 'setup-deps: error: %s\n' "$*" >&2; exit 1; }

# shellcheck source=lib/debian-source.sh
. "$ROOT/scripts/lib/debian-source.sh"

# need PACKAGE PROBE...: notes PACKAGE as missing unless every PROBE (a
# command on PATH or a file) exists.
missing=()
need() {
	local pkg=$1 probe
	shift
	for probe in "$@"; do
		case $probe in
		/*) [ -e "$probe" ] && continue ;;
		*) command -v "$probe" >/dev/null 2>&1 && continue ;;
		esac
		case " ${missing[*]} " in
		*" $pkg "*) ;;
		*) missing+=("$pkg") ;;
		esac
		return 0
	done
}
refuse_missing() {
	[ ${#missing[@]} -gt 0 ] || return 0
	say "missing build packages: ${missing[*]}"
	say "install them (as root) with:"
	printf '  apt-get install -y --no-install-recommends %s\n' "${missing[*]}" >&2
	die "build packages missing; nothing was installed or changed"
}

# The tools even the up-to-date check uses; Debian always has them, other
# systems may not.
need coreutils sha256sum cut sort tail wc nproc df timeout ls mkdir rm cp id
need sed sed
need grep grep
refuse_missing

# One hash over our patches (names and contents), so a changed patch set
# rebuilds the prefix.
patch_hash() {
	local f
	{
		for f in "$PATCHES"/*/*.patch; do
			[ -f "$f" ] || continue
			printf '%s\n' "${f#"$PATCHES"/}"
			cat "$f"
		done
	} | sha256sum | cut -c1-64
}
PATCH_HASH=$(patch_hash)

stamp_ok() {
	[ -f "$STAMP" ] && grep -qx "recipe=$RECIPE" "$STAMP" &&
		grep -qx "prefix=$PREFIX" "$STAMP" &&
		grep -qx "patches=$PATCH_HASH" "$STAMP"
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

# --- build tools --------------------------------------------------------------

# Checked before anything is written. Each probe is a command on PATH or a
# file, with the Debian package that provides it.
command -v dpkg-query >/dev/null 2>&1 ||
	die "needs a Debian-based system (dpkg-query not found)"

has_dev() {
	case $(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null || true) in
	ii*) return 0 ;;
	esac
	return 1
}
need build-essential cc c++ make ar
need cmake cmake
need pkg-config pkg-config
need dpkg-dev dpkg-source
need patch patch
need debian-archive-keyring "$DEBIAN_DEFAULT_KEYRING"
need apt apt-get apt-cache
need dpkg dpkg
need tar tar
need xz-utils xz
need gzip gzip
need mawk awk
has_dev libssl-dev || missing+=(libssl-dev)
has_dev zlib1g-dev || missing+=(zlib1g-dev)

# --- mirror -------------------------------------------------------------------

codename=$(debian_codename)
find_mirror "$codename"
case $DEBIAN_MIRROR in
https:*) need ca-certificates /etc/ssl/certs/ca-certificates.crt ;;
esac

refuse_missing

mkdir -p "$DEPS"
# npm may run installs side by side; let one of them do the build.
if command -v flock >/dev/null 2>&1; then
	exec 9>"$DEPS/.lock"
	flock 9
	stamp_ok && use_stamp
fi

trap 'printf "setup-deps: error: failed at line %s\n" "$LINENO" >&2' ERR

# The sources, their indexes and the builds take about 150 MB; a disk that
# fills up half way gives confusing failures (and apt may stall), so refuse early.
need_mb=${DEPS_MIN_FREE_MB:-400}
free_mb=$(df -Pk "$DEPS" | awk 'NR == 2 { print int($4 / 1024) }')
[ -z "$free_mb" ] || [ "$free_mb" -ge "$need_mb" ] ||
	die "only $free_mb MB free under $DEPS, the build needs $need_mb MB (DEPS_MIN_FREE_MB)"

# --- fresh tree ---------------------------------------------------------------

# Whatever is here lacks a valid stamp, so start from scratch.
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK/logs" "$PREFIX"
JOBS=${DEPS_JOBS:-$(nproc 2>/dev/null || echo 2)}

# run LOGNAME CMD...: quiet unless it fails, then show the end of the log.
run() {
	local log=$WORK/logs/$1.log
	shift
	if ! "$@" >>"$log" 2>&1; then
		tail -n 40 "$log" >&2
		grep -q 'No space left on device' "$log" &&
			die "the disk is full (no space left on device under $DEPS; full log: ${log#"$ROOT"/})"
		die "'$*' failed (full log: ${log#"$ROOT"/})"
	fi
}

# --- private apt configuration for the source suite -------------------------

DEBIAN_APT_LOG=$WORK/logs/apt.log
SRC=$WORK/src
mirror_keyrings "$SOURCE_SUITE" "$codename"
say "fetching $SOURCE_SUITE and $codename source indexes from $DEBIAN_MIRROR (about 40 MB)"
private_apt "$WORK/apt" "$SOURCE_SUITE" "$codename"

# apply_ours SRCPKG: our patches, in name order, after Debian's series.
apply_ours() {
	local p n=0
	for p in "$PATCHES/$1"/*.patch; do
		[ -f "$p" ] || continue
		run "unpack-$1" patch -d "$SRC/$1" -p1 --forward --batch -i "$p"
		n=$((n + 1))
	done
	[ "$n" -eq 0 ] || say "$1: $n patches of ours applied"
}

fetch_source "$SRC" libssh2 "$LIBSSH2_SERIES"
LIBSSH2_VERSION=$FETCHED
fetch_source "$SRC" http-parser "$HTTP_PARSER_SERIES"
HTTP_PARSER_VERSION=$FETCHED
fetch_source "$SRC" libgit2 "$LIBGIT2_SERIES"
LIBGIT2_VERSION=$FETCHED
fetch_source "$SRC" libdeflate "$LIBDEFLATE_SERIES"
LIBDEFLATE_VERSION=$FETCHED
for pkg in libssh2 http-parser libgit2 libdeflate; do
	apply_ours "$pkg"
done

# --- libssh2 ----------------------------------------------------------------

# The registry options keep CMake from reading or writing its user package
# registry (~/.cmake/packages), which libssh2's export(PACKAGE) fills.
CMAKE_COMMON=(
	-DCMAKE_BUILD_TYPE=Release
	-DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON
	-DCMAKE_EXPORT_PACKAGE_REGISTRY=OFF
	-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON
	-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
	-DCMAKE_INSTALL_PREFIX="$PREFIX"
	-DCMAKE_INSTALL_LIBDIR=lib
	-DCMAKE_PREFIX_PATH="$PREFIX"
	-DCMAKE_POSITION_INDEPENDENT_CODE=ON
	-DBUILD_SHARED_LIBS=OFF
)

# Configures, builds and installs one CMake source of $SRC into the prefix
# with the common settings and the given options.
cmake_dep() {
	local name=$1
	shift
	run "$name" cmake -S "$SRC/$name" -B "$WORK/build-$name" "${CMAKE_COMMON[@]}" "$@"
	run "$name" cmake --build "$WORK/build-$name" --parallel "$JOBS"
	run "$name" cmake --install "$WORK/build-$name"
}

# Debian's libssh2 uses gcrypt and appends -lgpg-error to the .pc; ours uses
# OpenSSL, and a stray -lgpg-error would break static links.
sed -i 's/ -lgpg-error//' "$SRC/libssh2/libssh2.pc.in"

say "building libssh2 (static, OpenSSL, zlib; $JOBS jobs)"
cmake_dep libssh2 \
	-DBUILD_STATIC_LIBS=ON \
	-DCRYPTO_BACKEND=OpenSSL \
	-DENABLE_ZLIB_COMPRESSION=ON \
	-DBUILD_EXAMPLES=OFF \
	-DBUILD_TESTING=OFF
[ -f "$PREFIX/lib/libssh2.a" ] || die "libssh2.a was not installed"

# --- http-parser --------------------------------------------------------------

# libgit2's +ds tarball drops the bundled llhttp; like Debian's own libgit2 it
# uses http-parser instead. Upstream's "package" target: the library object built with -fPIC, archived.
say "building http-parser (static)"
run http-parser make -C "$SRC/http-parser" package
mkdir -p "$PREFIX/lib" "$PREFIX/include"
cp "$SRC/http-parser/libhttp_parser.a" "$PREFIX/lib/"
cp "$SRC/http-parser/http_parser.h" "$PREFIX/include/"

# --- libdeflate -------------------------------------------------------------

# The history engine and libgit2's pack reads (patch 0160) inflate pack
# entries of known size in one call with it; only its zlib decompressor is
# needed (a few seconds to build). Built before libgit2, which links it.
say "building libdeflate (static, decompression only)"
cmake_dep libdeflate \
	-DLIBDEFLATE_BUILD_STATIC_LIB=ON \
	-DLIBDEFLATE_BUILD_SHARED_LIB=OFF \
	-DLIBDEFLATE_BUILD_GZIP=OFF \
	-DLIBDEFLATE_BUILD_TESTS=OFF \
	-DLIBDEFLATE_COMPRESSION_SUPPORT=OFF \
	-DLIBDEFLATE_GZIP_SUPPORT=OFF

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
	-DUSE_BUNDLED_ZLIB=OFF \
	-DUSE_LIBDEFLATE=ON \
	-DLIBDEFLATE_INCLUDE_DIR="$PREFIX/include" \
	-DLIBDEFLATE_LIBRARY="$PREFIX/lib/libdeflate.a"
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$WORK/build-libgit2/CMakeCache.txt" ||
	die "libgit2 was not configured as a Release build"
run libgit2 cmake --build "$WORK/build-libgit2" --parallel "$JOBS"
run libgit2 cmake --install "$WORK/build-libgit2"

rm -rf "$PREFIX/share/man" "$PREFIX/share/doc"
for f in lib/libgit2.a lib/libssh2.a lib/libhttp_parser.a lib/libdeflate.a include/libdeflate.h include/http_parser.h lib/pkgconfig/libgit2.pc lib/pkgconfig/libssh2.pc include/git2.h; do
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
# Written by scripts/setup-deps.sh: static libgit2 $LIBGIT2_VERSION with libssh2 $LIBSSH2_VERSION and http-parser $HTTP_PARSER_VERSION; libdeflate $LIBDEFLATE_VERSION.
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
libdeflate=$LIBDEFLATE_VERSION
patches=$PATCH_HASH
EOF

[ "${DEPS_KEEP_WORK:-}" = 1 ] || rm -rf "$WORK"
say "done: libgit2 $LIBGIT2_VERSION, libssh2 $LIBSSH2_VERSION, libdeflate $LIBDEFLATE_VERSION in deps/prefix"
