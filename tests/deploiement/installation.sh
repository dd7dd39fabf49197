#!/bin/sh
# The installation as a system service: what `cmake --install` places, the
# unit as systemd reads it, and the .deb that CPack makes.
#   installation.sh <build directory>
set -eu
b=$(cd "$1" && pwd)
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
echec() { echo "ÉCHEC : $*" >&2; exit 1; }

prefixe=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$b/CMakeCache.txt")
DESTDIR="$t/racine" cmake --install "$b" >/dev/null
for f in "$prefixe/bin/tabloire" "$prefixe/bin/tabloire-machine" "$prefixe/bin/tabloire-kiosque"; do
    [ -x "$t/racine$f" ] || echec "$f manque ou n'est pas exécutable"
done
unite="$t/racine$prefixe/lib/systemd/system/tabloire.service"
[ -f "$unite" ] || echec "l'unité manque"
grep -qx "ExecStart=$prefixe/bin/tabloire" "$unite" || echec "ExecStart ne désigne pas $prefixe/bin/tabloire"
grep -qx "EnvironmentFile=-/etc/default/tabloire" "$unite" || echec "EnvironmentFile manque"
grep -qx "DynamicUser=yes" "$unite" || echec "l'unité ne tourne pas sous un utilisateur à elle"
[ "$(stat -c %a "$t/racine/etc/default/tabloire")" = 600 ] || echec "/etc/default/tabloire n'est pas en 600"

# systemd checks the unit against the binary actually installed here.
if command -v systemd-analyze >/dev/null; then
    sed "s|^ExecStart=.*|ExecStart=$t/racine$prefixe/bin/tabloire|" "$unite" > "$t/tabloire.service"
    # It reports a value it cannot parse and goes on: any word from it is a fault.
    avis=$(systemd-analyze verify --man=no "$t/tabloire.service" 2>&1) || echec "systemd-analyze verify : $avis"
    [ -z "$avis" ] || echec "systemd-analyze verify : $avis"
else
    echo "systemd-analyze absent : l'unité n'est pas vérifiée"
fi

# The package: its files, its settings kept over an upgrade, its dependencies.
(cd "$t" && cpack --config "$b/CPackConfig.cmake" -B "$t/paquet" >/dev/null)
deb=$(ls "$t"/paquet/*.deb)
contenu=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in "./usr/bin/tabloire" "./usr/bin/tabloire-machine" "./usr/bin/tabloire-kiosque" "./usr/lib/systemd/system/tabloire.service" "./etc/default/tabloire"; do
    printf '%s\n' "$contenu" | grep -qx "$f" || echec "$f manque au paquet"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/tabloire || echec "conffiles"
dpkg-deb -f "$deb" Depends | grep -q libcurl4 || echec "dépendances"
dpkg-deb -f "$deb" Recommends | grep -q fonts-noto-color-emoji || echec "recommandations"
sh -n "$t/racine$prefixe/bin/tabloire-kiosque" || echec "tabloire-kiosque ne se lit pas"
echo "installation, unité et paquet : bons ($(basename "$deb"), $(du -k "$deb" | cut -f1) Kio)"
