# shellcheck shell=bash
# Fetches Debian source packages through a private apt configuration, so apt
# still checks the archive signature and the .dsc hashes, from the mirror the
# machine's own apt sources name. Sourced by the build scripts; the caller
# defines say MESSAGE, die MESSAGE and run LOGNAME CMD... (quiet unless CMD fails).
#
# Environment:
#   DEPS_DEBIAN_MIRROR   mirror URI to use instead of the one apt is set up with

DEBIAN_DEFAULT_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

# debian_codename: the release this machine runs.
debian_codename() {
	local c
	# shellcheck disable=SC1091
	c=$(. /etc/os-release 2>/dev/null && printf '%s' "${VERSION_CODENAME:-}")
	[ -n "$c" ] || die "cannot tell the Debian release from /etc/os-release"
	printf '%s\n' "$c"
}

# configured_mirrors CODENAME: prints "URI KEYRING" for each deb/deb-src entry
# that carries CODENAME. KEYRING is "-" when the entry names no keyring file.
configured_mirrors() {
	local f want=$1
	for f in /etc/apt/sources.list.d/*.sources; do
		[ -r "$f" ] || continue
		awk -v want="$want" '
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
		awk -v want="$want" '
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

# select_mirror CODENAME SUITE: sets DEBIAN_MIRROR and DEBIAN_KEYRINGS (the
# mirror's keyring plus SUITE's own keys, in case the former predates them).
select_mirror() {
	local codename=$1 suite=$2 uri key keyring k
	if [ -n "${DEPS_DEBIAN_MIRROR:-}" ]; then
		DEBIAN_MIRROR=$DEPS_DEBIAN_MIRROR
		keyring=$DEBIAN_DEFAULT_KEYRING
	else
		DEBIAN_MIRROR=
		while read -r uri key; do
			case $uri in
			*security* | cdrom:*) continue ;;
			esac
			DEBIAN_MIRROR=$uri
			keyring=$key
			break
		done < <(configured_mirrors "$codename")
		[ -n "$DEBIAN_MIRROR" ] ||
			die "no Debian mirror for '$codename' in /etc/apt sources; set DEPS_DEBIAN_MIRROR"
		{ [ "$keyring" = "-" ] || [ ! -r "$keyring" ]; } && keyring=$DEBIAN_DEFAULT_KEYRING
	fi
	[ -r "$keyring" ] || die "archive keyring $keyring not found (install debian-archive-keyring)"
	DEBIAN_KEYRINGS=$keyring
	for k in /usr/share/keyrings/debian-archive-"$suite"-automatic.gpg \
		/usr/share/keyrings/debian-archive-"$suite"-stable.gpg; do
		[ -r "$k" ] && [ "$k" != "$keyring" ] && DEBIAN_KEYRINGS="$DEBIAN_KEYRINGS $k"
	done
	return 0
}

# private_apt APTDIR SUITE: writes a deb-src entry for SUITE on DEBIAN_MIRROR
# under APTDIR, sets the APT_OPTS array that points apt at it, and fetches
# the source index. Needs select_mirror first.
private_apt() {
	local dir=$1 suite=$2
	mkdir -p "$dir/parts" "$dir/lists/partial" "$dir/cache/archives/partial"
	cat >"$dir/parts/$suite.sources" <<SRC
Types: deb-src
URIs: $DEBIAN_MIRROR
Suites: $suite
Components: main
Signed-By: $DEBIAN_KEYRINGS
SRC
	APT_OPTS=(
		-o "Dir::Etc::SourceList=/dev/null"
		-o "Dir::Etc::SourceParts=$dir/parts"
		-o "Dir::Etc::Preferences=/dev/null"
		-o "Dir::Etc::PreferencesParts=$dir/parts"
		-o "Dir::State::Lists=$dir/lists"
		-o "Dir::Cache=$dir/cache"
		-o "Acquire::Languages=none"
	)
	run apt apt-get "${APT_OPTS[@]}" update
	# apt-get update reports a bad signature only as a warning; insist on the index.
	ls "$dir/lists/"*_"$suite"_main_source_Sources* >/dev/null 2>&1 ||
		die "could not get a verified $suite source index (see the apt log)"
}

# pick_version SRCPKG [SERIES]: newest version apt offers whose upstream is
# SERIES.x (any upstream without SERIES).
pick_version() {
	local best="" v up all
	all=$(apt-cache "${APT_OPTS[@]}" showsrc --only-source "$1" 2>/dev/null |
		sed -n 's/^Version: //p')
	[ -n "$all" ] || die "the source index has no package $1"
	for v in $all; do
		up=${v#*:}
		up=${up%-*}
		if [ -n "${2:-}" ]; then
			case $up in
			"$2".*) ;;
			*) continue ;;
			esac
		fi
		if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then
			best=$v
		fi
	done
	[ -n "$best" ] ||
		die "the source index offers $1 ${all//$'\n'/ } but upstream $2.x is needed"
	printf '%s\n' "$best"
}

# fetch_source SRCDIR SRCPKG VERSION: downloads into SRCDIR and unpacks into
# SRCDIR/SRCPKG with Debian's patches applied.
fetch_source() {
	local src=$1 dsc=$1/${2}_${3#*:}.dsc n
	mkdir -p "$src"
	# Let apt's unprivileged downloader write the source files.
	if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
		chown _apt "$src"
	fi
	(cd "$src" && run apt apt-get "${APT_OPTS[@]}" source --download-only --only-source "$2=$3")
	[ -f "$dsc" ] || die "apt did not deliver $dsc"
	rm -rf "${src:?}/$2"
	run "unpack-$2" dpkg-source -x "$dsc" "$src/$2"
	n=$( (cat "$src/$2/.pc/applied-patches" 2>/dev/null || true) | wc -l)
	say "$2 $3 unpacked, $n Debian patches applied"
}
