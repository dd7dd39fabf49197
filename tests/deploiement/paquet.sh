#!/bin/sh
# The .deb as Debian would take it: lintian finds no error, its documentation
# is where the policy wants it, its dependencies are what dpkg-shlibdeps
# computes from its binaries, and its maintainer scripts, run by dpkg itself
# in a scratch root, enable, start, restart, stop and forget the service.
#   paquet.sh <build directory>
set -eu
b=$(cd "$1" && pwd)
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
echec() { echo "ÉCHEC : $*" >&2; exit 1; }

(cd "$t" && cpack --config "$b/CPackConfig.cmake" -B "$t/paquet" >"$t/cpack.log" 2>&1) || echec "cpack : $(cat "$t/cpack.log")"
deb=$(ls "$t"/paquet/*.deb)
dpkg-deb -x "$deb" "$t/x"
doc="$t/x/usr/share/doc/tabloire"

# The changelog: compressed as gzip -9n (no name, no date: its header is
# fixed), its first entry the package's version.
[ "$(od -An -tx1 -N10 "$doc/changelog.Debian.gz" | tr -d ' \n')" = 1f8b0800000000000203 ] ||
    echec "changelog.Debian.gz n'est pas compressé par gzip -9n"
gzip -dc "$doc/changelog.Debian.gz" > "$t/changelog"
version=$(dpkg-deb -f "$deb" Version)
[ "$(dpkg-parsechangelog -l "$t/changelog" -S Version)" = "$version" ] ||
    echec "le changelog ne nomme pas la version $version"
head -n1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    echec "copyright"

# The dependencies: those dpkg-shlibdeps finds for the binaries, and curl.
mkdir "$t/x/debian" && : > "$t/x/debian/control"
calculees=$(cd "$t/x" && dpkg-shlibdeps -O usr/bin/tabloire usr/bin/tabloire-machine 2>/dev/null |
    sed 's/^shlibs:Depends=//')
attendues=$(printf '%s, curl\n' "$calculees" | tr ',' '\n' | sed 's/^ *//' | sort)
declarees=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//' | sort)
[ "$declarees" = "$attendues" ] || echec "dépendances : $(echo $declarees) ; dpkg-shlibdeps : $(echo $attendues)"
printf '%s\n' "$declarees" | grep -q '^libcurl4 (>= ' || echec "libcurl4 sans version : $(echo $declarees)"

# lintian: no error. Its warnings are printed.
# (Root is told that lintian would rather not run as root.)
avis=$(lintian --fail-on error "$deb" 2>&1) || echec "lintian : $avis"
avis=$(printf '%s\n' "$avis" | grep -v '^running with root privileges is not recommended!$' || true)
[ -z "$avis" ] || printf 'lintian : %s\n' "$avis"

# The maintainer scripts, as dpkg runs them: in a root of their own (chroot),
# with a shell and the tools of init-system-helpers and systemd as fakes
# that write each call to /journal. /run/systemd/system tells them that
# systemd runs; without it (an image being built) they only enable the unit.
if [ "$(id -u)" != 0 ]; then
    echo "les scripts du paquet demandent root (chroot) : non essayés"
    exit 77
fi
racine() {
    r=$1
    mkdir -p "$r/usr/bin" "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/dev" "$r/etc"
    : > "$r/var/lib/dpkg/status"
    : > "$r/var/lib/dpkg/available"
    # The host's layout of /bin and /lib (links into /usr or not), then sh and its libraries.
    for d in bin sbin lib lib64 lib32; do
        if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$r/$d"; fi
    done
    for f in /bin/sh $(ldd /bin/sh | grep -o '/[^ ]*'); do
        vrai=$(readlink -f "$f")
        mkdir -p "$r$(dirname "$vrai")"
        cp "$vrai" "$r$vrai"
        # (The loader's usual name is a link, in a folder that may be a link itself.)
        dossier=$(readlink -f "$(dirname "$f")")
        mkdir -p "$r$dossier"
        [ -e "$r$dossier/${f##*/}" ] || ln -s "$vrai" "$r$dossier/${f##*/}"
    done
    for outil in deb-systemd-helper deb-systemd-invoke systemctl; do
        # "was-enabled" is false once the administrator disabled the unit (/desactivee).
        cat > "$r/usr/bin/$outil" <<'EOF'
#!/bin/sh
echo "${0##*/} $*" >> /journal
case " $* " in *" was-enabled "*) [ ! -e /desactivee ] ;; esac
EOF
        chmod 755 "$r/usr/bin/$outil"
    done
}
dpkgRacine() {
    r=$1
    shift
    dpkg --root="$r" --log=/dev/null --force-depends "$@" >/dev/null 2>"$t/dpkg.err" ||
        echec "dpkg $*: $(cat "$t/dpkg.err")"
}

# Each step, then each call it makes ("+": only while systemd runs).
cat > "$t/table" <<'EOF'
installation deb-systemd-helper unmask tabloire.service
installation deb-systemd-helper --quiet was-enabled tabloire.service
installation deb-systemd-helper enable tabloire.service
installation +systemctl --system daemon-reload
installation +deb-systemd-invoke start tabloire.service
miseAJour deb-systemd-helper unmask tabloire.service
miseAJour deb-systemd-helper --quiet was-enabled tabloire.service
miseAJour deb-systemd-helper enable tabloire.service
miseAJour +systemctl --system daemon-reload
miseAJour +deb-systemd-invoke restart tabloire.service
miseAJourDesactivee deb-systemd-helper unmask tabloire.service
miseAJourDesactivee deb-systemd-helper --quiet was-enabled tabloire.service
miseAJourDesactivee deb-systemd-helper update-state tabloire.service
miseAJourDesactivee +systemctl --system daemon-reload
miseAJourDesactivee +deb-systemd-invoke restart tabloire.service
retrait +deb-systemd-invoke stop tabloire.service
retrait deb-systemd-helper mask tabloire.service
retrait +systemctl --system daemon-reload
purge deb-systemd-helper purge tabloire.service
purge deb-systemd-helper unmask tabloire.service
EOF
for systemd in sans avec; do
    r="$t/racine-$systemd"
    racine "$r"
    [ $systemd = sans ] || mkdir -p "$r/run/systemd/system"
    for etape in installation miseAJour miseAJourDesactivee retrait purge; do
        : > "$r/journal"
        case $etape in
            installation | miseAJour) dpkgRacine "$r" -i "$deb" ;;
            miseAJourDesactivee) : > "$r/desactivee"; dpkgRacine "$r" -i "$deb"; rm "$r/desactivee" ;;
            retrait) dpkgRacine "$r" -r tabloire ;;
            purge) dpkgRacine "$r" -P tabloire ;;
        esac
        if [ $systemd = avec ]; then
            attendu=$(sed -n "s/^$etape +\{0,1\}//p" "$t/table")
        else
            attendu=$(sed -n "/^$etape +/d; s/^$etape //p" "$t/table")
        fi
        [ "$(cat "$r/journal")" = "$attendu" ] ||
            echec "$etape, systemd $systemd : $(cat "$r/journal") ; attendu : $attendu"
        case $etape in
            installation)
                [ -x "$r/usr/bin/tabloire" ] || echec "installation : /usr/bin/tabloire manque"
                [ "$(stat -c %a "$r/etc/default/tabloire")" = 600 ] || echec "installation : /etc/default/tabloire" ;;
            retrait)
                [ ! -e "$r/usr/bin/tabloire" ] || echec "retrait : /usr/bin/tabloire reste"
                [ -f "$r/etc/default/tabloire" ] || echec "retrait : les réglages sont perdus" ;;
            purge)
                [ ! -e "$r/etc/default/tabloire" ] || echec "purge : /etc/default/tabloire reste"
                [ ! -e "$r/usr/share/doc/tabloire" ] || echec "purge : la documentation reste" ;;
        esac
    done
done
echo "paquet : lintian sans erreur, documentation, dépendances et scripts bons ($(basename "$deb"))"
