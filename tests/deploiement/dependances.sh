#!/bin/sh
# What scripts/dependances installs on a machine that has none of it (fake
# dpkg-query and apt-get first on PATH, apt-get writing what it was asked),
# set by set; and the README's installation, which starts with it: the one
# configuration of build/ declares the tests, hence GoogleTest, and the
# package computes its dependencies with dpkg-shlibdeps.
#   dependances.sh <source directory>
set -eu
s=$(cd "$1" && pwd)
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
echec() { echo "ÉCHEC : $*" >&2; exit 1; }

mkdir "$t/bin"
cat > "$t/bin/dpkg-query" <<'EOF'
#!/bin/sh
# Installed: the packages listed in $FAUX_INSTALLES.
for a; do paquet=$a; done
for p in $FAUX_INSTALLES; do
    [ "$p" = "$paquet" ] && { printf 'install ok installed'; exit 0; }
done
exit 1
EOF
cat > "$t/bin/apt-get" <<'EOF'
#!/bin/sh
echo "$*" >> "$FAUX_APT"
EOF
chmod 755 "$t/bin/dpkg-query" "$t/bin/apt-get"

# Each set, then packages its installation must ask for.
cat > "$t/table" <<'EOF'
base g++ cmake ninja-build libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libgtest-dev dpkg-dev file
essais libgtest-dev dpkg-dev file chromium firefox-esr lintian curl iproute2
demo libgtest-dev dpkg-dev file
EOF
while read -r ensemble attendus; do
    : > "$t/apt"
    argument=$ensemble
    [ "$ensemble" != base ] || argument=
    PATH="$t/bin:$PATH" FAUX_APT="$t/apt" FAUX_INSTALLES="" sh "$s/scripts/dependances" $argument >/dev/null ||
        echec "$ensemble : scripts/dependances a échoué"
    demande=$(sed -n 's/^install -y --no-install-recommends --no-remove //p' "$t/apt")
    [ -n "$demande" ] || echec "$ensemble : apt-get install jamais appelé : $(cat "$t/apt")"
    for p in $attendus; do
        case " $demande " in *" $p "*) ;; *) echec "$ensemble : $p manque à « $demande »" ;; esac
    done
    case " $demande " in *" libboost-dev "*) echec "$ensemble : libboost-dev retirerait Boost 1.81" ;; esac
    # Nothing missing: no apt-get at all.
    : > "$t/apt"
    PATH="$t/bin:$PATH" FAUX_APT="$t/apt" FAUX_INSTALLES="$demande" sh "$s/scripts/dependances" $argument >/dev/null
    [ ! -s "$t/apt" ] || echec "$ensemble : apt-get appelé alors que rien ne manque : $(cat "$t/apt")"
done < "$t/table"

# The README's installation by the package: its commands, in this order,
# comments aside.
sed -n '/^## Installer le service$/,/^## /p' "$s/README.md" | sed -n '/^```sh$/,/^```$/{/^```/d;p;}' |
    sed 's/ *#.*//' | sed -n '1,5p' > "$t/readme"
cat > "$t/attendu" <<'EOF'
scripts/dependances
scripts/construire tabloire tabloire-machine
cpack --config build/CPackConfig.cmake
dpkg -i build/paquet/tabloire_*.deb
apt-get install -f
EOF
diff "$t/attendu" "$t/readme" >&2 || echec "les commandes d'installation du README"
echo "dépendances : chaque ensemble demande ce qu'il faut ; le README installe d'abord"
