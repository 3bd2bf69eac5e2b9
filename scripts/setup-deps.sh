#!/usr/bin/env bash
# Builds static, position-independent libssh2, http-parser and libgit2 into
# deps/prefix so the addon links them in and only needs libc, OpenSSL and zlib
# at run time.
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
RECIPE=2
LIBGIT2_SERIES=1.9
LIBSSH2_SERIES=1.11
HTTP_PARSER_SERIES=2.9
SOURCE_SUITE=${DEPS_SOURCE_SUITE:-trixie}
DEFAULT_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

say() { printf 'setup-deps: %s\n' "$*"; }
die() { printf 'setup-deps: error: %s\n' "$*" >&2; exit 1; }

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
need debian-archive-keyring "$DEFAULT_KEYRING"
has_dev libssl-dev || missing+=(libssl-dev)
has_dev zlib1g-dev || missing+=(zlib1g-dev)

# --- mirror -------------------------------------------------------------------

# shellcheck disable=SC1091
codename=$(. /etc/os-release 2>/dev/null && printf '%s' "${VERSION_CODENAME:-}")
[ -n "$codename" ] || die "cannot tell the Debian release from /etc/os-release"

# Prints "URI KEYRING" for each deb/deb-src entry that carries $codename.
# KEYRING is "-" when the entry names no keyring file.
configured_mirrors() {
	local f
	for f in /etc/apt/sources.list.d/*.sources; do
		[ -r "$f" ] || continue
		awk -v want="$codename" '
		function has(list, w,   n, a, i) {
			n = split(list, a, /[ \t]+/)
			for (i = 1; i <= n; i++) if (a[i] == w) return 1
			return 0
		}
		function flush(   n, u, i, k) {
			if (has(types, "deb") || has(types, "deb-src"))
				if (tolower(enabled) != "no" && has(suites, want)) {
					k = (signed ~ /^\/[^ \t]*$/) ? signed : "-"
					n = split(uris, u, /[ \t]+/)
					for (i = 1; i <= n; i++) if (u[i] != "") print u[i], k
				}
			types = uris = suites = signed = enabled = ""; field = ""
		}
		/^#/ { next }
		/^[ \t]*$/ { flush(); next }
		/^[ \t]/ { if (field == "uris" || field == "suites") {
				sub(/^[ \t]+/, ""); if (field == "uris") uris = uris " " $0; else suites = suites " " $0 }
			next }
		{
			name = tolower($0); sub(/:.*/, "", name)
			val = $0; sub(/^[^:]*:[ \t]*/, "", val); sub(/[ \t]+$/, "", val)
			field = name
			if (name == "types") types = val
			else if (name == "uris") uris = val
			else if (name == "suites") suites = val
			else if (name == "signed-by") signed = val
			else if (name == "enabled") enabled = val
		}
		END { flush() }' "$f"
	done
	for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
		[ -r "$f" ] || continue
		awk -v want="$codename" '
		{
			sub(/#.*/, "")
			if ($1 != "deb" && $1 != "deb-src") next
			line = $0; sub(/^[ \t]*deb(-src)?[ \t]+/, "", line)
			key = "-"
			if (substr(line, 1, 1) == "[") {
				opts = line; sub(/\].*/, "", opts); sub(/^\[/, "", opts)
				sub(/^[^]]*\][ \t]*/, "", line)
				n = split(opts, o, /[ \t]+/)
				for (i = 1; i <= n; i++)
					if (o[i] ~ /^signed-by=\//) { key = o[i]; sub(/^signed-by=/, "", key) }
			}
			split(line, w, /[ \t]+/)
			if (w[2] == want) print w[1], key
		}' "$f"
	done
}

if [ -n "${DEPS_DEBIAN_MIRROR:-}" ]; then
	mirror=$DEPS_DEBIAN_MIRROR
	keyring=$DEFAULT_KEYRING
else
	mirror=
	while read -r uri key; do
		case $uri in
		*security* | cdrom:*) continue ;;
		esac
		mirror=$uri
		keyring=$key
		break
	done < <(configured_mirrors)
	[ -n "$mirror" ] ||
		die "no Debian mirror for '$codename' in /etc/apt sources; set DEPS_DEBIAN_MIRROR"
	{ [ "$keyring" = "-" ] || [ ! -r "$keyring" ]; } && keyring=$DEFAULT_KEYRING
fi
case $mirror in
https:*) need ca-certificates /etc/ssl/certs/ca-certificates.crt ;;
esac

if [ ${#missing[@]} -gt 0 ]; then
	say "missing build packages: ${missing[*]}"
	say "install them (as root) with:"
	printf '  apt-get install -y --no-install-recommends %s\n' "${missing[*]}" >&2
	die "build packages missing; nothing was installed or changed"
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

# --- private apt configuration for the source suite -------------------------

# The suite's own keys from debian-archive-keyring, in case the configured
# keyring predates them.
keyrings=$keyring
for k in /usr/share/keyrings/debian-archive-"$SOURCE_SUITE"-automatic.gpg \
	/usr/share/keyrings/debian-archive-"$SOURCE_SUITE"-stable.gpg; do
	[ -r "$k" ] && [ "$k" != "$keyring" ] && keyrings="$keyrings $k"
done

APTDIR=$WORK/apt
SRC=$WORK/src
mkdir -p "$APTDIR/parts" "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial" "$SRC"
cat >"$APTDIR/parts/$SOURCE_SUITE.sources" <<EOF
Types: deb-src
URIs: $mirror
Suites: $SOURCE_SUITE $codename
Components: main
Signed-By: $keyrings
EOF
APT_OPTS=(
	-o "Dir::Etc::SourceList=/dev/null"
	-o "Dir::Etc::SourceParts=$APTDIR/parts"
	-o "Dir::Etc::Preferences=/dev/null"
	-o "Dir::Etc::PreferencesParts=$APTDIR/parts"
	-o "Dir::State::Lists=$APTDIR/lists"
	-o "Dir::Cache=$APTDIR/cache"
	-o "Acquire::Languages=none"
)
# Let apt's unprivileged downloader write the source files.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
	chown _apt "$SRC"
fi

say "fetching $SOURCE_SUITE and $codename source indexes from $mirror"
run apt apt-get "${APT_OPTS[@]}" update
# apt-get update reports a bad signature only as a warning; insist on the index.
for suite in "$SOURCE_SUITE" "$codename"; do
	ls "$APTDIR/lists/"*_"$suite"_main_source_Sources* >/dev/null 2>&1 || {
		tail -n 20 "$WORK/logs/apt.log" >&2
		die "could not get a verified $suite source index"
	}
done

# candidates SRCPKG SERIES: versions apt offers whose upstream is SERIES.x,
# newest first.
candidates() {
	local v up all out=""
	all=$(apt-cache "${APT_OPTS[@]}" showsrc --only-source "$1" 2>/dev/null |
		sed -n 's/^Version: //p' | sort -u)
	[ -n "$all" ] || die "no source package $1 in $SOURCE_SUITE or $codename"
	for v in $all; do
		up=${v#*:}
		up=${up%-*}
		case $up in
		"$2".*) out="$out$v"$'\n' ;;
		esac
	done
	[ -n "$out" ] ||
		die "apt offers $1 ${all//$'\n'/ } but upstream $2.x is needed"
	# dpkg's order, newest first (a simple insertion sort: the lists are short).
	local sorted=() x i
	while read -r x; do
		[ -n "$x" ] || continue
		for ((i = 0; i < ${#sorted[@]}; i++)); do
			dpkg --compare-versions "$x" gt "${sorted[i]}" && break
		done
		sorted=("${sorted[@]:0:i}" "$x" "${sorted[@]:i}")
	done <<<"$out"
	printf '%s\n' "${sorted[@]}"
}

# fetch SRCPKG SERIES: download the newest candidate the mirror delivers and
# unpack it with Debian's patches applied; sets FETCHED to its version.
fetch() {
	local v dsc n
	FETCHED=
	for v in $(candidates "$1" "$2"); do
		dsc=$SRC/${1}_${v#*:}.dsc
		if (cd "$SRC" && apt-get "${APT_OPTS[@]}" source --download-only --only-source "$1=$v") \
			>>"$WORK/logs/apt.log" 2>&1 && [ -f "$dsc" ]; then
			FETCHED=$v
			break
		fi
		say "$1 $v could not be fetched, trying an older one"
	done
	[ -n "$FETCHED" ] || die "could not fetch any $1 $2.x source (log: ${WORK#"$ROOT"/}/logs/apt.log)"
	run "unpack-$1" dpkg-source -x "$dsc" "$SRC/$1"
	n=$( (cat "$SRC/$1/.pc/applied-patches" 2>/dev/null || true) | wc -l)
	say "$1 $FETCHED unpacked, $n Debian patches applied"
}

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

fetch libssh2 "$LIBSSH2_SERIES"
LIBSSH2_VERSION=$FETCHED
fetch http-parser "$HTTP_PARSER_SERIES"
HTTP_PARSER_VERSION=$FETCHED
fetch libgit2 "$LIBGIT2_SERIES"
LIBGIT2_VERSION=$FETCHED
for pkg in libssh2 http-parser libgit2; do
	apply_ours "$pkg"
done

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

# libgit2's +ds tarball drops the bundled llhttp; like Debian's own libgit2 it
# uses http-parser instead. Upstream's "package" target: the library object built with -fPIC, archived.
say "building http-parser (static)"
run http-parser make -C "$SRC/http-parser" package
mkdir -p "$PREFIX/lib" "$PREFIX/include"
cp "$SRC/http-parser/libhttp_parser.a" "$PREFIX/lib/"
cp "$SRC/http-parser/http_parser.h" "$PREFIX/include/"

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
for f in lib/libgit2.a lib/libssh2.a lib/libhttp_parser.a include/http_parser.h lib/pkgconfig/libgit2.pc lib/pkgconfig/libssh2.pc include/git2.h; do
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
# Written by scripts/setup-deps.sh: static libgit2 $LIBGIT2_VERSION with libssh2 $LIBSSH2_VERSION and http-parser $HTTP_PARSER_VERSION.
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
patches=$PATCH_HASH
EOF

[ "${DEPS_KEEP_WORK:-}" = 1 ] || rm -rf "$WORK"
say "done: libgit2 $LIBGIT2_VERSION, libssh2 $LIBSSH2_VERSION in deps/prefix"
