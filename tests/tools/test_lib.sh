# Shared pieces of the shell tests, sourced by them: the failure count, the
# check that GNU parallel is there, and the README's batch recipe.

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

require_parallel() {
    if ! command -v parallel > /dev/null; then
        echo "FAIL: GNU parallel is not installed (make test installs it when run as root)"
        exit 1
    fi
}

# extract_recipe README OUT: the fenced block after the batch-recipe marker
# line of README, as it stands, into OUT.
extract_recipe() {
    awk '/<!-- batch-recipe/ { found = 1; next }
         found && /^```/ { if (inside) exit; inside = 1; next }
         inside { print }' "$1" > "$2"
    grep -q 'parallel' "$2" || fail "no recipe found in $1"
}
