# shellcheck shell=bash disable=SC2154
# The helpers of the benchmark scripts (bench/run, bench/run-i386), read
# with "." after they have set started (the run's start, for say) and
# results (the report, for previous).

say() { printf '[bench %4ds] %s\n' $(($(date +%s) - started)) "$*" >&2; }

size_of() { stat -c %s "$1"; }
lines_of() { wc -l < "$1" | tr -d ' '; }

# rounds NAME ROUNDS RUNS [hyperfine arguments...]: hyperfine, with the
# commands taking turns: a warm-up round, then ROUNDS rounds of RUNS runs of
# each, so that a machine whose load drifts weighs on every command alike.
# The rounds are merged into NAME.json (median, stddev, min, max, mean,
# user, system, times, and rounds: each round's median, user and system,
# in order, for the paired ratios).
rounds() {
    local name=$1 n=$2 per=$3 k
    shift 3
    say "timing: $name ($n rounds of $per)"
    hyperfine --style basic --runs "$per" "$@" > "$name.log" 2>&1 || { cat "$name.log" >&2; exit 1; }
    for k in $(seq "$n"); do
        hyperfine --style basic --runs "$per" --export-json "$name.round$k.json" "$@" >> "$name.log" 2>&1 \
            || { cat "$name.log" >&2; exit 1; }
    done
    jq -s '{results: [range(0; .[0].results | length) as $i | [.[] | .results[$i]] | {
            command: .[0].command,
            rounds: map({median, user, system}),
            times: (map(.times[]) | sort),
            user: (map(.user) | add / length),
            system: (map(.system) | add / length)} |
        (.times | length) as $m | (.times | add / $m) as $mean |
        . + {mean: $mean,
             median: ((.times[(($m - 1) / 2 | floor)] + .times[($m / 2 | floor)]) / 2),
             min: .times[0], max: .times[-1],
             stddev: (if $m > 1 then (.times | map(. - $mean | . * .) | add / ($m - 1) | sqrt) else 0 end)}]}' \
        "$name".round*.json > "$name.json"
    rm -f "$name".round*.json
}

# median NAME INDEX: the median time of a command in seconds.
median() { jq -r ".results[$2].median" "$1.json"; }

# paired NAME A B [FIELD]: the ratios of command A to command B round by
# round (FIELD: median, the wall time, by default; user; or cpu, user plus
# system), as "median min max" over the rounds.  The commands took turns
# within each round, so each ratio compares runs made under the same load.
paired() {
    jq -r --argjson a "$2" --argjson b "$3" --arg f "${4:-median}" '
        def v: if $f == "cpu" then .user + .system else .[$f] end;
        [range(0; .results[$a].rounds | length) as $k |
            (.results[$a].rounds[$k] | v) / (.results[$b].rounds[$k] | v)] | sort |
        length as $m |
        "\((.[(($m - 1) / 2 | floor)] + .[($m / 2 | floor)]) / 2) \(.[0]) \(.[-1])"' "$1.json"
}

# spread "MEDIAN MIN MAX": the median and the range, to two places.
spread() { awk -v d="${2:-2}" '{ printf "%.*f× (%.*f to %.*f)", d, $1, d, $2, d, $3 }' <<< "$1"; }
first() { awk '{ print $1 }' <<< "$1"; }

# ratio A B [DIGITS]: A / B.
ratio() { awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { printf "%.*f", d, a / b }'; }

# holds EXPRESSION: "met" or "missed".
holds() { awk "BEGIN { exit !($1) }" && echo met || echo missed; }

# table NAME UNIT: a Markdown table of the figure, times in s or ms.
table() {
    local scale=1 digits=3
    [ "$2" = ms ] && scale=1000 && digits=2
    echo "| command | median ($2) | σ ($2) | min ($2) | max ($2) | user ($2) | system ($2) | runs |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|"
    jq -r --argjson k "$scale" --argjson d "$digits" '
        def f: . * $k * pow(10; $d) | round / pow(10; $d) | tostring;
        .results[] |
        "| `\(.command | gsub("\\|"; "\\|"))` | \(.median | f) | \(.stddev | f) | \(.min | f) | \(.max | f) | \(.user | f) | \(.system | f) | \(.times | length) |"' \
        "$1.json"
}

# syscalls FILE NAME: calls of one system call (or "total") in strace -c output.
syscalls() { awk -v n="$2" '$NF == n { c = $4 } END { print c + 0 }' "$1"; }

# calls FILE: "name count" for every system call in strace -c output.
calls() { awk 'NF >= 5 && $1 !~ /^-/ && $NF != "syscall" && $NF != "total" { print $NF, $4 }' "$1" | sort; }

# differ A B: the system calls whose counts differ between two strace -c
# outputs, as "name A/B", or "none".
differ() {
    join -a 1 -a 2 -e 0 -o 0,1.2,2.2 <(calls "$1") <(calls "$2") \
        | awk '$2 != $3 { printf "%s%s %s/%s", sep, $1, $2, $3; sep = ", " } END { if (!sep) print "none" }'
}

# rss RUNS COMMAND...: the maximum resident size in KiB, the median of RUNS.
# Address-space randomisation is off: with it, the same run varies by about
# 100 KiB, more than the growth to be seen.
rss() {
    local i n=$1
    shift
    for i in $(seq "$n"); do
        setarch "$(uname -m)" -R /usr/bin/time -f %M -o rss.txt "$@" > /dev/null 2>&1 < /dev/null
        cat rss.txt
    done | sort -n | sed -n "$(((n + 1) / 2))p"
}

# instructions LOG: what callgrind collected.
instructions() { awk '/Collected :/ { print $NF }' "$1"; }

# hot FILE: the functions with the most instructions of their own.  (Every
# reader in these pipes reads to the end: an early exit would fail them.)
hot() {
    callgrind_annotate --inclusive=no "$1" 2>/dev/null \
        | awk 'rows && n < 8 && NF { print; n++ } /file:function/ { getline; rows = 1 }' \
        | sed -E 's/ \[[^]]*\]$//; s#[^ ]*/([^/ ]+):#\1:#'
}

# On standard output: one write per output sequence (a line) plus one per
# full 128 bytes in it.
sequence_writes() { awk '{ n += int((length($0) + 1) / 128) + 1 } END { print n + 0 }' "$1"; }
per_byte() { awk -v i="$1" -v n="$2" 'BEGIN { printf "%.2f", i / n }'; }
