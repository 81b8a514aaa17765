#!/bin/sh
# A test boot's job, run by the guest's init from the job disk at /job: runs each line of
# /job/cases with the 32-bit wine and writes what each run did under /job/results, for the host.
# A case line is KIND|FOLDER|SINK|EXPECTED|ARGUMENT: KIND quiet, device (the recording
# winmm.dll), sink (Wine's winmm into the null sink of SINK's RATE:CHANNELS, recorded; traced: the
# same with Wine's trace), a fault of the sound server (frozen-start, frozen-mid, killed-mid), or
# a cold run, Wine's session ended before it (cold: a sink case; cold-traced: traced, the
# processor times sampled; control: the plain waveOut program on the file); EXPECTED the file
# under /job/expected of the samples the sink should record; SINK, EXPECTED and ARGUMENT "-" for
# none.
results=/job/results
mkdir -p "$results"
exec >"$results/guest.log" 2>&1

export HOME=/root LC_ALL=C.UTF-8 WINEARCH=win32 WINEPREFIX=/root/prefix WINEDEBUG=-all
export PULSE_RUNTIME_PATH=/tmp/pulse PULSE_STATE_PATH=/tmp/pulse XDG_RUNTIME_DIR=/tmp/pulse
export PULSE_SERVER=unix:/tmp/pulse/native
quiet_overrides="mscoree,mshtml,winemenubuilder.exe=d"
PLAYS=3  # the most runs made of a case whose run Wine's sound path or its server failed
# Six channels in the order of a WAVE file's 5.1: the server's own default for six is ALSA's,
# which would reorder the columns the checks compare.
SIX_CHANNELS=front-left,front-right,front-center,lfe,rear-left,rear-right
mkdir -p -m 700 /tmp/pulse

say() {  # into the log, and onto the console the host keeps
    echo "$@"
    echo "$@" >/dev/console
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

start_server() {
    set --
    for spec in $(cat /job/sinks); do  # RATE:CHANNELS, one null sink each
        map=
        [ "${spec#*:}" = 6 ] && map=" channel_map=$SIX_CHANNELS"
        set -- "$@" -L "module-null-sink sink_name=s$(echo "$spec" | tr : _) norewinds=1 \
rate=${spec%:*} channels=${spec#*:} format=s16le$map"
    done
    # No memfd: Wine's 32-bit client registers none, and the server logs each block it copies.
    pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --disallow-exit \
        --use-pid-file=no --log-target=stderr --log-level=error --enable-memfd=no "$@" \
        -L "module-native-protocol-unix socket=/tmp/pulse/native auth-anonymous=1" </dev/null &
    server=$!
    for _ in $(seq 100); do
        pactl info >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    echo "the sound server did not start"
}

tree_picture() {
    find /job/media /job/release -printf '%p %y %s %m %i %n %T@ %C@\n' | sort >"$1"
}

# Runs the release's playonce.exe (or the device folder's) on the case's argument, bounded.
play() {
    if [ "$argument" = - ]; then
        timeout 120 wine "$program" </dev/null >"$out/stdout" 2>"$out/stderr"
    else
        timeout 120 wine "$program" "$argument" </dev/null >"$out/stdout" 2>"$out/stderr"
    fi
    echo $? >"$out/status"
}

# Wine's server sends SIGKILL to a process still there half a second after it closed its server
# socket on its way out; a starved guest can spend that long in the C library's exit, and the
# Unix parent then sees 137 where Windows saw the program's own exit code (strace delaying
# exit_group by 0.56 s does the same natively, with Debian 12's Wine and 13's). Nothing else here
# sends the player SIGKILL (timeout sends TERM).
KILLED_AFTER_EXIT=137
killed_after_exit() {
    [ "$(cat "$out/status")" = "$KILLED_AFTER_EXIT" ]
}

timed_play() {
    started=$(now_ms)
    echo "$started" >"$out/launch_ms"
    play
    echo $(($(now_ms) - started)) >"$out/wall_ms"
}

# Runs $1, a run with nothing recorded around it, again when Wine killed it after its exit, PLAYS
# runs at most; each such kill is noted, with its wall, in killed_after_exit.
run_unless_killed() {
    for _ in $(seq "$PLAYS"); do
        "$1"
        killed_after_exit || return 0
        echo "$(cat "$out/wall_ms")" >>"$out/killed_after_exit"
    done
}

# Ends the session's every process and its server: the next run starts Wine cold.
end_session() {
    wineserver -k </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
}

# The machine's processor times (/proc/stat's first line) every 100 ms while $1 runs.
sample_processors() {
    while kill -0 "$1" 2>/dev/null; do
        echo "$(now_ms) $(head -n 1 /proc/stat)" >>"$out/proc_stat"
        sleep 0.1
    done
}

record() {  # the monitor of the case's sink, in the sink's own channel order
    spec=$sink
    set --
    [ "${spec#*:}" = 6 ] && set -- --channel-map="$SIX_CHANNELS"
    parec -d "s$(echo "$spec" | tr : _).monitor" --raw --format=s16le --rate="${spec%:*}" \
        --channels="${spec#*:}" "$@" --latency-msec=20 "$out/capture.raw" </dev/null &
    recorder=$!
    echo "$(now_ms)" >"$out/record_ms"
    sleep 0.5
}

stop_recording() {
    sleep 1  # the monitor lags the sink
    kill "$recorder" 2>/dev/null
    wait "$recorder" 2>/dev/null
}

# The first byte of $1 that is not zero, counted from 1 (cmp's count); empty if there is none.
first_sound_byte() {
    cmp "$1" /dev/zero 2>/dev/null | sed -n 's/.* differ: byte \([0-9]*\),.*/\1/p'
}

# Whether the capture holds the expected samples whole, at the offset where the sound begins: the
# guest's own quick look, to spare a second play; the host checks every play that was made.
heard_whole() {
    [ "$expected" != - ] || return 1
    heard=$(first_sound_byte "$out/capture.raw")
    meant=$(first_sound_byte "/job/expected/$expected")
    [ -n "$heard" ] && [ -n "$meant" ] && [ "$heard" -ge "$meant" ] &&
        cmp -s -i "$((heard - meant)):0" -n "$(stat -c %s "/job/expected/$expected")" \
            "$out/capture.raw" "/job/expected/$expected"
}

device_play() {  # the recording winmm.dll appends: each run records afresh
    rm -f "$out/device.raw" "$out/device.raw.format"
    timed_play
}

heard_anything() {
    [ "$(tr -d '\000' <"$out/capture.raw" 2>/dev/null | head -c 1 | wc -c)" -gt 0 ]
}

# The server's streams while the player runs: whether Wine's driver ever opened one.
watch_streams() {
    while kill -0 "$1" 2>/dev/null; do
        pactl list short sink-inputs >>"$out/streams" 2>&1
        sleep 0.3
    done
    wait "$1"
}

desktop_up() {  # Wine's explorer among the guest's processes
    for cmdline in /proc/[0-9]*/cmdline; do
        tr '\0' ' ' 2>/dev/null <"$cmdline" | grep -q 'explorer\.exe' && return 0
    done
    return 1
}

play_into_sink() {
    record
    timed_play &
    watch_streams $!
    stop_recording
}

cold_play_into_sink() {
    end_session
    play_into_sink
}

# Plays with $1 until a play is heard whole, PLAYS times at most, each under the one before
# (again/): under emulation Wine's sound driver may leave a gap in a play (seen in about one in
# ten), and the check takes the first whole one, as the real-audio suite takes a second under Wine.
# A play Wine killed after its exit is made again too.
plays_until_whole() {
    "$1"
    for _ in $(seq 2 "$PLAYS"); do
        heard_whole && ! killed_after_exit && return 0
        out="$out/again"
        mkdir -p "$out"
        "$1"
    done
}

# A fault some time into the play: 0.3 s after the first sound is heard (or the player's end).
fault_mid_play() {
    timed_play &
    player=$!
    while kill -0 "$player" 2>/dev/null && ! heard_anything; do
        sleep 0.1
    done
    sleep 0.3
    kill "-$1" "$server"
    echo "$(now_ms)" >"$out/fault_ms"
    wait "$player"
}

run_case() {
    out="$results/$folder"
    mkdir -p "$out"
    program=/job/release/playonce.exe
    export WINEDLLOVERRIDES="$quiet_overrides" WINEDEBUG=-all
    unset PLAYONCE_DEVICE_RECORD
    # Wine's driver plays to the server's default sink, whatever PULSE_SINK says.
    [ "$sink" != - ] && pactl set-default-sink "s$(echo "$sink" | tr : _)"
    # Wine's sound driver keeps only a few ms queued at the server; under emulation its timer
    # thread runs late often enough to drain that: 200 ms ride it out, mostly (one 3 s run in
    # 20 still had a gap, hence the sink cases' second play). With 500 ms every run lost its
    # last quarter second: Wine ends the stream with that much still at the server.
    export PULSE_LATENCY_MSEC=200
    case "$kind" in
    quiet)
        tree_picture "$out/before"
        run_unless_killed timed_play
        tree_picture "$out/after" ;;
    device)
        program=/job/device/playonce.exe
        export WINEDLLOVERRIDES="$quiet_overrides;winmm=n"
        export PLAYONCE_DEVICE_RECORD="Z:\\job\\results\\$folder\\device.raw"
        run_unless_killed device_play ;;
    sink)
        plays_until_whole play_into_sink ;;
    cold)  # a sink case with Wine's session started by the case itself, as no desktop keeps it
        plays_until_whole cold_play_into_sink ;;
    cold-traced)  # cold, traced, the machine's processor times sampled over the start
        end_session
        record
        WINEDEBUG=+timestamp,+winmm,+pulse timed_play &
        player=$!
        sample_processors "$player"
        wait "$player"
        stop_recording ;;
    control)  # the plain waveOut program, cold, on the same file
        end_session
        program=/job/waveout_control.exe
        export PLAYONCE_CONTROL_FILE="$argument"
        argument=-
        play_into_sink
        unset PLAYONCE_CONTROL_FILE ;;
    traced)  # the same, with Wine's trace of winmm and its sound driver, for the eye
        record
        WINEDEBUG=+timestamp,+winmm,+pulse timed_play
        stop_recording ;;
    frozen-start)
        kill -STOP "$server"
        timed_play
        kill -CONT "$server" ;;
    frozen-mid)
        record
        fault_mid_play STOP
        kill -CONT "$server"
        stop_recording ;;
    killed-mid)
        record
        fault_mid_play KILL
        wait "$server"
        stop_recording
        start_server ;;
    esac
    say "$folder $kind: status $(cat "$out/status") in $(cat "$out/wall_ms") ms"
}

boot_ms=$(cut -d' ' -f1 /proc/uptime)
say "booted: $boot_ms s"
start_server
wineserver -p </dev/null  # one server for every run, as a desktop session keeps one
# No display here: Wine's null graphics driver lets winmm make its message window, which
# its devices need (without it explorer fails to start and waveOutGetNumDevs never answers).
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
# The desktop and COM service kept up for every case, as a desktop session keeps them.
started=$(now_ms)
wine /job/session_keeper.exe </dev/null >/dev/null 2>&1 &
for _ in $(seq 300); do
    desktop_up && break
    sleep 0.2
done
say "desktop: $(($(now_ms) - started)) ms"
started=$(now_ms)
wine cmd /c exit </dev/null >/dev/null 2>&1
say "warm-up: $(($(now_ms) - started)) ms"
started=$(now_ms)
wine cmd /c exit </dev/null >/dev/null 2>&1
echo $(($(now_ms) - started)) >"$results/wine_start_ms"  # what starting any program costs
while IFS='|' read -r kind folder sink expected argument; do
    run_case
done </job/cases
wineserver -k
kill "$server" 2>/dev/null
say "done: $(cut -d' ' -f1 /proc/uptime) s"
echo complete >"$results/complete"
