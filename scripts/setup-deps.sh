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
DEFAULT_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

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
[ -r "$keyring" ] || die "archive keyring $keyring not found (install debian-archive-keyring)"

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
Suites: $SOURCE_SUITE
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

say "fetching $SOURCE_SUITE source index from $mirror"
run apt apt-get "${APT_OPTS[@]}" update
# apt-get update reports a bad signature only as a warning; insist on the index.
ls "$APTDIR/lists/"*_"$SOURCE_SUITE"_main_source_Sources* >/dev/null 2>&1 || {
	tail -n 20 "$WORK/logs/apt.log" >&2
	die "could not get a verified $SOURCE_SUITE source index"
}

# pick_version SRCPKG SERIES: newest version apt offers whose upstream is SERIES.x
pick_version() {
	local best="" v up all
	all=$(apt-cache "${APT_OPTS[@]}" showsrc --only-source "$1" 2>/dev/null |
		sed -n 's/^Version: //p')
	[ -n "$all" ] || die "$SOURCE_SUITE has no source package $1"
	for v in $all; do
		up=${v#*:}
		up=${up%-*}
		case $up in
		"$2".*) ;;
		*) continue ;;
		esac
		if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then
			best=$v
		fi
	done
	[ -n "$best" ] ||
		die "$SOURCE_SUITE offers $1 ${all//$'\n'/ } but upstream $2.x is needed"
	printf '%s\n' "$best"
}

# fetch SRCPKG VERSION: download and unpack with Debian's patches applied.
fetch() {
	local dsc=$SRC/${1}_${2#*:}.dsc n
	(cd "$SRC" && run apt apt-get "${APT_OPTS[@]}" source --download-only --only-source "$1=$2")
	[ -f "$dsc" ] || die "apt did not deliver $dsc"
	run "unpack-$1" dpkg-source -x "$dsc" "$SRC/$1"
	n=$( (cat "$SRC/$1/.pc/applied-patches" 2>/dev/null || true) | wc -l)
	say "$1 $2 unpacked, $n Debian patches applied"
}

LIBSSH2_VERSION=$(pick_version libssh2 "$LIBSSH2_SERIES")
LIBGIT2_VERSION=$(pick_version libgit2 "$LIBGIT2_SERIES")
fetch libssh2 "$LIBSSH2_VERSION"
fetch libgit2 "$LIBGIT2_VERSION"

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
