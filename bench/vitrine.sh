# Sourced by bench/captures and bench/lancer: starts bench_vitrine ($b is the
# build directory) with the given arguments, waits for its addresses and sets
# $images_https, $images, $jour, $nuit and $statique; `arreterVitrine` ends it
# (closing its input is its signal to stop).
lancerVitrine() {
    vitrine_fifo=$(mktemp -u)
    mkfifo "$vitrine_fifo"
    vitrine_sortie=$(mktemp)
    $b/bench_vitrine "$@" <"$vitrine_fifo" >"$vitrine_sortie" &
    vitrine_pid=$!
    exec 3>"$vitrine_fifo"
    for _ in $(seq 1 300); do
        grep -q '^statique ' "$vitrine_sortie" && break
        kill -0 $vitrine_pid 2>/dev/null || { echo "bench_vitrine s'est arrêté" >&2; return 1; }
        sleep 0.1
    done
    images_https=$(awk '$1 == "images" {print $2}' "$vitrine_sortie")
    images=$(awk '$1 == "images" {print $3}' "$vitrine_sortie")
    jour=$(awk '$1 == "jour" {print $2}' "$vitrine_sortie")
    nuit=$(awk '$1 == "nuit" {print $2}' "$vitrine_sortie")
    statique=$(awk '$1 == "statique" {print $2}' "$vitrine_sortie")
    grep '^GET /' "$vitrine_sortie" || true
}

arreterVitrine() {
    exec 3>&-
    wait $vitrine_pid 2>/dev/null || true
    rm -f "$vitrine_fifo" "$vitrine_sortie"
}
