# Sourced by the scripts that show windows without a display (tools/demo.sh and
# the window tests in tests/app/gui/).
#
# zv_require_x_tools TOOL...: ends the calling script with exit code 77
# (skipped, as CTest reads it) when one of the tools is not installed.
zv_require_x_tools() {
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "skipped: $tool is not installed (tools/test.sh installs it)"
            exit 77
        fi
    done
}

# zv_start_xvfb DIR: starts a private X server (Xvfb on a free display it picks
# itself, 1024x768 in 24-bit colour, no TCP), keeping its display number and log
# in DIR. The server does not reset when its last client leaves: a client that
# connects just then (the program starting while a window search ends) is
# dropped by the reset, and the program fails with "Can't open display". On
# success sets zv_xvfb_pid and exports DISPLAY. Xvfb now and then
# fails to come up on a loaded machine: three tries of up to 20 s each, the log
# of a failed one printed; returns 1 when none came up. The caller stops the
# server by its pid (kill "$zv_xvfb_pid"), or zv_xvfb_session does.
zv_start_xvfb() {
    local dir=$1 attempt i
    zv_xvfb_pid=""
    for attempt in 1 2 3; do
        rm -f "$dir/xvfb.display"
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset \
            3>"$dir/xvfb.display" 2>"$dir/xvfb.log" &
        zv_xvfb_pid=$!
        for ((i = 0; i < 200; i++)); do
            [ -s "$dir/xvfb.display" ] && break
            kill -0 "$zv_xvfb_pid" 2>/dev/null || break
            sleep 0.1
        done
        if [ -s "$dir/xvfb.display" ]; then
            DISPLAY=":$(head -n1 "$dir/xvfb.display")"
            export DISPLAY
            return 0
        fi
        echo "Xvfb did not start (attempt $attempt):"
        cat "$dir/xvfb.log"
        kill "$zv_xvfb_pid" 2>/dev/null || true
        wait "$zv_xvfb_pid" 2>/dev/null || true
        zv_xvfb_pid=""
    done
    return 1
}

# zv_new_box [IDS]: waits (30 s at most) for a visible window titled "Errore"
# whose id is not among IDS (blank-separated) and prints its id; returns 1
# when none appears.
zv_new_box() {
    local id
    for _ in $(seq 150); do
        id=$(comm -13 <(printf '%s\n' ${1:-} | sort) \
            <(timeout 5 xdotool search --onlyvisible --name '^Errore$' 2>/dev/null | sort) |
            head -n1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.2
    done
    return 1
}

# zv_press WINDOW KEY: moves the pointer over the window, focuses it and
# presses the key there, as a user would.
zv_press() {
    eval "$(xdotool getwindowgeometry --shell "$1")"
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
    xdotool windowfocus --sync "$1" 2>/dev/null || true
    xdotool key "$2"
}

# zv_xvfb_session: for a test script: makes its work folder ($work) and starts
# its X server there (the script ends with 1 when none comes up); on exit,
# whatever the path, stops the script's background jobs still running (the
# programs under test, the server), waits for them, runs zv_session_cleanup
# when the script defines one (accounts to remove) and removes the folder.
# Running jobs come from the shell's own job table, not from pids kept in
# variables: a job that has ended may have been reaped already, and its pid,
# on a machine whose process ids wrap quickly, may by then be another
# program's.
zv_xvfb_session() {
    work=$(mktemp -d)
    trap zv_end_session EXIT
    zv_start_xvfb "$work" || exit 1
}
zv_end_session() {
    local running
    running=$(jobs -pr)
    [ -n "$running" ] && kill $running 2>/dev/null
    wait 2>/dev/null
    if declare -F zv_session_cleanup >/dev/null; then
        zv_session_cleanup
    fi
    rm -rf "$work"
}
