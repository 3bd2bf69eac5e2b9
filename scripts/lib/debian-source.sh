# shellcheck shell=bash
# Fetches Debian source packages through a private apt configuration, so apt
# still checks the archive signature and the .dsc hashes, from the mirror the
# machine's own apt sources name. Sourced by the build scripts; the caller
# defines say MESSAGE, die MESSAGE and run LOGNAME CMD... (quiet unless CMD
# fails), and sets DEBIAN_APT_LOG to the file `run apt` appends to. Paths in
# messages are shown relative to ROOT when the caller sets it.
#
# Environment:
#   DEPS_DEBIAN_MIRROR   mirror URI to use instead of the one apt is set up with
#   DEPS_APT_TIMEOUT     seconds apt waits for the mirror to connect or to send
#                        more data (default: 15); a whole apt run gets 40 times that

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

# find_mirror CODENAME: sets DEBIAN_MIRROR and DEBIAN_KEYRING, the keyring
# that mirror's entry names (the archive keyring when it names none). Only
# mirror_keyrings insists the keyring exists, so a caller can report it as a
# missing package first.
find_mirror() {
	local uri key
	if [ -n "${DEPS_DEBIAN_MIRROR:-}" ]; then
		DEBIAN_MIRROR=$DEPS_DEBIAN_MIRROR
		DEBIAN_KEYRING=$DEBIAN_DEFAULT_KEYRING
		return 0
	fi
	DEBIAN_MIRROR=
	while read -r uri key; do
		case $uri in
		*security* | cdrom:*) continue ;;
		esac
		DEBIAN_MIRROR=$uri
		DEBIAN_KEYRING=$key
		break
	done < <(configured_mirrors "$1")
	[ -n "$DEBIAN_MIRROR" ] ||
		die "no Debian mirror for '$1' in /etc/apt sources; set DEPS_DEBIAN_MIRROR"
	{ [ "$DEBIAN_KEYRING" = "-" ] || [ ! -r "$DEBIAN_KEYRING" ]; } && DEBIAN_KEYRING=$DEBIAN_DEFAULT_KEYRING
	return 0
}

# mirror_keyrings SUITE...: sets DEBIAN_KEYRINGS to the mirror's keyring plus
# each SUITE's own keys, in case the former predates them. Needs find_mirror.
mirror_keyrings() {
	local suite k
	[ -r "$DEBIAN_KEYRING" ] || die "archive keyring $DEBIAN_KEYRING not found (install debian-archive-keyring)"
	DEBIAN_KEYRINGS=$DEBIAN_KEYRING
	for suite in "$@"; do
		for k in /usr/share/keyrings/debian-archive-"$suite"-automatic.gpg \
			/usr/share/keyrings/debian-archive-"$suite"-stable.gpg; do
			[ -r "$k" ] && [ "$k" != "$DEBIAN_KEYRING" ] && DEBIAN_KEYRINGS="$DEBIAN_KEYRINGS $k"
		done
	done
	return 0
}

# apt_run CMD...: runs an apt command with the private configuration's
# output appended to DEBIAN_APT_LOG, bounded in time as a whole so that a
# stalled download cannot hang the build. apt does not stop when the disk
# fills up (its download methods wait for ever), so a full disk seen in its
# output stops it; that answers status 28 (ENOSPC).
apt_run() {
	local limit=$((${DEPS_APT_TIMEOUT:-15} * 40)) from pid status=0
	from=$(log_lines "$DEBIAN_APT_LOG")
	timeout --kill-after=10 "$limit" "$@" >>"$DEBIAN_APT_LOG" 2>&1 &
	pid=$!
	while kill -0 "$pid" 2>/dev/null; do
		if tail -n +"$((from + 1))" "$DEBIAN_APT_LOG" 2>/dev/null | grep -q 'No space left on device'; then
			kill -TERM "$pid" 2>/dev/null || true
			wait "$pid" || true
			return 28
		fi
		sleep 0.5
	done
	wait "$pid" || status=$?
	return "$status"
}

# log_lines FILE: how many lines FILE has (0 when it does not exist yet).
log_lines() {
	if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi
}

# apt_trouble FROM: why the apt output in DEBIAN_APT_LOG after line FROM
# failed, in words (nothing when the log does not tell).
apt_trouble() {
	local out
	out=$(tail -n +"$(($1 + 1))" "$DEBIAN_APT_LOG" 2>/dev/null || true)
	case $out in
	*"No space left on device"*)
		printf 'the disk is full (no space left on device under %s)\n' "${DEPS:-the build directory}" ;;
	*"Connection refused"*)
		printf 'the mirror %s refused the connection\n' "$DEBIAN_MIRROR" ;;
	*"Temporary failure resolving"* | *"Could not resolve"*)
		printf 'the host name of the mirror %s cannot be resolved\n' "$DEBIAN_MIRROR" ;;
	*"timed out"* | *"Timeout"* | *"Connection failed"*)
		printf 'the mirror %s did not answer within %s s (DEPS_APT_TIMEOUT)\n' "$DEBIAN_MIRROR" "${DEPS_APT_TIMEOUT:-15}" ;;
	*"No route to host"* | *"Network is unreachable"*)
		printf 'the mirror %s cannot be reached (no route to host)\n' "$DEBIAN_MIRROR" ;;
	*NO_PUBKEY* | *"is not signed"* | *"GPG error"* | *"signature"*)
		printf 'the index from %s is not signed by a key in %s\n' "$DEBIAN_MIRROR" "$DEBIAN_KEYRINGS" ;;
	*" 404 "* | *"404  Not Found"*)
		printf 'the mirror %s does not have it (404 Not Found)\n' "$DEBIAN_MIRROR" ;;
	esac
}

# private_apt APTDIR SUITE...: writes one deb-src entry for the SUITEs on
# DEBIAN_MIRROR under APTDIR, sets the APT_OPTS array that points apt at it,
# and fetches the source indexes. Needs mirror_keyrings first.
private_apt() {
	local dir=$1 suite from why status=0 t=${DEPS_APT_TIMEOUT:-15}
	shift
	DEBIAN_SUITES=("$@")
	mkdir -p "$dir/parts" "$dir/lists/partial" "$dir/cache/archives/partial"
	cat >"$dir/parts/$1.sources" <<SRC
Types: deb-src
URIs: $DEBIAN_MIRROR
Suites: $*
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
		-o "Acquire::http::Timeout=$t"
		-o "Acquire::https::Timeout=$t"
		-o "Acquire::ftp::Timeout=$t"
		-o "Acquire::Retries=1"
	)
	from=$(log_lines "$DEBIAN_APT_LOG")
	apt_run apt-get "${APT_OPTS[@]}" update || status=$?
	[ "$status" -ne 124 ] && [ "$status" -ne 137 ] ||
		die "apt-get update did not finish within $((t * 40)) s (mirror $DEBIAN_MIRROR; log: ${DEBIAN_APT_LOG#"${ROOT:-}"/})"
	# apt-get update reports a bad signature only as a warning; insist on the indexes.
	for suite in "$@"; do
		ls "$dir/lists/"*_"$suite"_main_source_Sources* >/dev/null 2>&1 && continue
		tail -n 20 "$DEBIAN_APT_LOG" >&2
		why=$(apt_trouble "$from")
		die "could not get the $suite source index: ${why:-see ${DEBIAN_APT_LOG#"${ROOT:-}"/}}"
	done
}

# source_candidates SRCPKG [SERIES]: versions apt offers whose upstream is
# SERIES or SERIES.x (any upstream without SERIES), newest first.
source_candidates() {
	local v up all out="" suites
	all=$(apt-cache "${APT_OPTS[@]}" showsrc --only-source "$1" 2>/dev/null |
		sed -n 's/^Version: //p' | sort -u)
	if [ -z "$all" ]; then
		suites=$(printf '%s or ' "${DEBIAN_SUITES[@]}")
		die "no source package $1 in ${suites% or }"
	fi
	for v in $all; do
		up=${v#*:}
		up=${up%-*}
		if [ -n "${2:-}" ]; then
			case $up in
			"$2" | "$2".*) ;;
			*) continue ;;
			esac
		fi
		out="$out$v"$'\n'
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

# fetch_source SRCDIR SRCPKG [SERIES]: downloads the newest candidate the
# mirror delivers into SRCDIR and unpacks it into SRCDIR/SRCPKG with Debian's
# patches applied; sets FETCHED to its version.
fetch_source() {
	local src=$1 pkg=$2 series=${3:-} versions v dsc n from why log=$DEBIAN_APT_LOG
	versions=$(source_candidates "$pkg" "$series") || exit 1
	mkdir -p "$src"
	# Let apt's unprivileged downloader write the source files.
	if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
		chown _apt "$src"
	fi
	FETCHED=
	from=$(log_lines "$log")
	for v in $versions; do
		dsc=$src/${pkg}_${v#*:}.dsc
		if (cd "$src" && apt_run apt-get "${APT_OPTS[@]}" source --download-only --only-source "$pkg=$v") &&
			[ -f "$dsc" ]; then
			FETCHED=$v
			break
		fi
		say "$pkg $v could not be fetched, trying an older one"
	done
	if [ -z "$FETCHED" ]; then
		why=$(apt_trouble "$from")
		[ -z "${ROOT:-}" ] || log=${log#"$ROOT"/}
		die "could not fetch any $pkg ${series:+$series.x }source: ${why:-see $log} (log: $log)"
	fi
	rm -rf "${src:?}/$pkg"
	run "unpack-$pkg" dpkg-source -x "$dsc" "$src/$pkg"
	n=$( (cat "$src/$pkg/.pc/applied-patches" 2>/dev/null || true) | wc -l)
	say "$pkg $FETCHED unpacked, $n Debian patches applied"
}
