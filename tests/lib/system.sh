# shellcheck shell=bash
# The set-up the whole-system tests (tests/servers, browser, load, faults) and
# tools/run-demo share: the packages a script needs, the user servers run as,
# a free loopback port, a minimal installation, lighttpd started and stopped
# for sure, and a temporary folder that goes away at exit.
#
#   . "$repo/tests/lib/system.sh"
#
# Only functions are defined here (safe under set -e); the caller's own `say`
# is not used, so every script keeps its own way of printing.

_system_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../tools/lib/packages.sh
. "$_system_lib/../../tools/lib/packages.sh"

# need_for_test SKIPPED ITEM...: the commands or packages a test needs (ITEMs
# as for need_commands). As root the missing ones are installed; otherwise the
# test ends as skipped, exit status 77 (CTest's SKIP_RETURN_CODE), counting
# SKIPPED tests. A failed install fails the test: its result must not read as
# a pass.
need_for_test() {
    local skipped=$1 missing=()
    shift
    read -ra missing < <(missing_packages "$@")
    ((${#missing[@]})) || return 0
    if ((EUID != 0)); then
        printf '%s\n' "missing ${missing[*]} (install them, or run as root); skipping" \
            "0 passed, 0 failed, $skipped skipped"
        exit 77
    fi
    if ! need_packages "${missing[@]}"; then
        printf '%s\n' "apt-get install ${missing[*]} failed" "0 passed, 1 failed"
        exit 1
    fi
}

# system_user NAME: the system user NAME, created when missing (no home, no
# login shell), for a server that must not run as root. Sets $user, $group.
system_user() {
    user=$1
    if ! id -u "$user" > /dev/null 2>&1; then
        useradd --system --user-group --no-create-home --home-dir /nonexistent \
            --shell /usr/sbin/nologin "$user" || { echo "cannot create user $user"; return 1; }
    fi
    group=$(id -gn "$user")
}

# test_user: who the servers and the program run as. As root the system user
# "inkly-test", so that ownership and permission checks mean something (root
# may write anywhere); otherwise the caller. Sets $user, $group and $as_user,
# a command prefix that switches to that user (empty when not root). A prefix,
# not a function: `"${as_user[@]}" server &` then leaves the server itself in
# $!, so that it can be stopped.
test_user() {
    if ((EUID == 0)); then
        system_user inkly-test || exit 1
        as_user=(setpriv --reuid="$user" --regid="$group" --init-groups --)
    else
        user=$(id -un)
        group=$(id -gn)
        as_user=()
    fi
}

# The marker of the test run: ctest gives every test INKLY_TEST_RUN, and
# processes_left fails when a process carrying it is left after the run. The
# servers a test starts inherit it; what a server or the program starts with
# an environment of its own gets it from here: run_marker holds
# INKLY_TEST_RUN=RUN and MAIL_TEST_RUN=RUN (the program hands a mail program
# only the MAIL_ variables of its environment), empty outside a test run.
# lighttpd_conf and nginx_conf add them to the program's environment; a test
# that builds one itself adds "${run_marker[@]}".
run_marker=()
if [[ -n ${INKLY_TEST_RUN:-} ]]; then
    run_marker=("INKLY_TEST_RUN=$INKLY_TEST_RUN" "MAIL_TEST_RUN=$INKLY_TEST_RUN")
fi

# --- the temporary folder and the servers ----------------------------------------
server_pids=()

# in_background COMMAND...: starts COMMAND (redirections of the call apply) in
# a session and process group of its own, and remembers it for stop_servers.
# The group holds whatever the server starts in turn (fcgiwrap's workers,
# lighttpd's FastCGI processes), so stopping it ends them all.
in_background() {
    setsid "$@" &
    server_pids+=($!)
}

# stop_servers: stops every process group in_background started, and waits,
# so that neither a server nor any process it started outlives the test.
# SIGTERM goes to the whole group, again every second: a server that is
# still starting may lose it (Apache forgets one that comes before its main
# loop); after 10 seconds SIGKILL.
stop_servers() {
    local p i
    for p in "${server_pids[@]}"; do
        for ((i = 0; i < 100; i++)); do
            # (the server itself, once it ended, is reaped, so that an empty
            # group is told from one that still holds it as a zombie)
            [[ $(_process_state "$p") == Z ]] && wait "$p" 2> /dev/null
            kill -0 -- "-$p" 2> /dev/null || break
            ((i % 10)) || kill -TERM -- "-$p" 2> /dev/null
            sleep 0.1
        done
        kill -KILL -- "-$p" 2> /dev/null
        wait "$p" 2> /dev/null
    done
    server_pids=()
}
# _process_state PID: the state letter of process PID (Z for one that ended
# but is not waited for yet), empty when there is none.
_process_state() {
    local stat
    stat=$(cat "/proc/$1/stat" 2> /dev/null) || return 0
    stat=${stat##*) }
    echo "${stat%% *}"
}

# work_dir NAME: a fresh folder $work (/tmp/inkly-NAME.XXXXXX, readable by the
# servers' user). At exit, whatever way the script ends, the servers are
# stopped, the script's own cleanup_more runs when it defines one, and the
# folder is removed (KEEP=1 keeps it).
work_dir() {
    work=$(mktemp -d "/tmp/inkly-$1.XXXXXX") || exit 1
    chmod 755 "$work"
    trap _system_cleanup EXIT
    trap 'exit 130' INT TERM
}
# shellcheck disable=SC2317 # called by the trap
_system_cleanup() {
    stop_servers
    if declare -F cleanup_more > /dev/null; then cleanup_more; fi
    if [[ -n ${KEEP:-} ]]; then
        echo "kept $work"
    else
        # (a test may leave folders read-only)
        chmod -R u+w "$work" 2> /dev/null
        rm -rf "$work"
    fi
}

# wait_socket PATH: waits up to about 10 seconds for a unix socket to appear.
wait_socket() {
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -S $1 ]] && return 0
        sleep 0.1
    done
    return 1
}

# free_port: a loopback port nothing answers on now, from the range
# TEST_PORTS names (LOW-HIGH; by default 20000-59999), tried from a random
# start (tests running side by side rarely pick the same). A TEST_PORTS that
# is no such range is an error.
free_port() {
    local lo=20000 hi=59999 span start p i
    if [[ -n ${TEST_PORTS:-} ]]; then
        [[ $TEST_PORTS =~ ^([0-9]{1,5})-([0-9]{1,5})$ ]] &&
            lo=$((10#${BASH_REMATCH[1]})) hi=$((10#${BASH_REMATCH[2]})) || lo=0
        if ((lo < 1 || hi > 65535 || lo > hi)); then
            echo "TEST_PORTS must be LOW-HIGH (1-65535): $TEST_PORTS" >&2
            return 1
        fi
    fi
    span=$((hi - lo + 1))
    start=$((RANDOM * 32768 + RANDOM))
    for ((i = 0; i < span && i < 200; i++)); do
        p=$((lo + (start + i) % span))
        if ! (exec 3<> "/dev/tcp/127.0.0.1/$p") 2> /dev/null; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

# http_status PORT PATH: the status code of GET PATH on 127.0.0.1:PORT, 000
# when nothing answers (plain bash: not every test has curl).
http_status() {
    local code
    code=$(
        exec 2> /dev/null
        exec 3<> "/dev/tcp/127.0.0.1/$1" || exit
        printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
        read -r -t 5 _ code _ <&3 && echo "$code"
    )
    echo "${code:-000}"
}

# wait_ready PORT: waits until the site on PORT serves icon/line.gif. Fails
# when a started server died (say, the port was taken meanwhile) or nothing
# answered within about 15 seconds.
wait_ready() {
    local i p
    for ((i = 0; i < 150; i++)); do
        for p in "${server_pids[@]}"; do kill -0 "$p" 2> /dev/null || return 1; done
        [[ $(http_status "$1" /icon/line.gif) == 200 ]] && return 0
        sleep 0.1
    done
    return 1
}

# start_on_free_port TRIES FUNCTION: calls FUNCTION PORT TRY, which starts the
# servers on PORT, for up to TRIES free ports until the site answers (a free
# port may be taken by the time a server binds it). Sets $port; when every try
# failed, returns 1 with the servers stopped.
start_on_free_port() {
    local tries=$1 start=$2 try p
    port=
    for ((try = 1; try <= tries; try++)); do
        p=$(free_port) || return 1
        "$start" "$p" "$try"
        if wait_ready "$p"; then
            port=$p
            return 0
        fi
        stop_servers
    done
    return 1
}

# --- installations and lighttpd -----------------------------------------------------
# minimal_site DIR PROGRAM: an installation with the program, one-line
# templates that name themselves ("<!-- listtail template -->": a test can
# tell a whole page by its tail), the help text, icon/line.gif for wait_ready
# and an empty data/ the servers' user may write.
minimal_site() {
    local dir=$1 t
    mkdir -p "$dir/message" "$dir/icon" "$dir/data"
    cp "$2" "$dir/InklyGuestbook.cgi"
    for t in listhead listtail writehead writetail adminhead admintail; do
        printf '<!-- %s template -->\n' "$t" > "$dir/message/$t.html"
    done
    printf 'help\n' > "$dir/message/help.txt"
    printf 'GIF89a' > "$dir/icon/line.gif"
    chown "$user:$group" "$dir/data"
}

# lighttpd_conf [--fastcgi SOCKET] FILE SITE PORT ERRORLOG DENY [NAME=VALUE...]:
# the lighttpd configuration every test and the demo start from: SITE served
# on 127.0.0.1:PORT only, the program run as CGI (lighttpd runs it in its own
# folder, where it finds its templates and data), NAME=VALUE, the run's marker
# and PATH=/usr/bin:/bin in its environment, and the URLs whose first folder
# matches DENY ("data|tools") refused: board data and the admin secret are for
# the program only. With --fastcgi, mod_fastcgi starts the program instead, once,
# as a FastCGI server on the unix socket SOCKET (lighttpd starts it in its own
# folder too), with NAME=VALUE in its environment (bin-environment: a FastCGI
# server takes its settings from there, never from a request's variables).
# As docs/servers.md says, the standard error of the programs lighttpd starts
# goes to breakage.log beside ERRORLOG (server.breakagelog). Callers add their
# own settings with >> FILE.
lighttpd_conf() {
    local fastcgi=
    if [[ $1 == --fastcgi ]]; then
        fastcgi=$2
        shift 2
    fi
    local file=$1 site=$2 port=$3 log=$4 deny=$5 pair handler env=
    shift 5
    for pair in "$@" "${run_marker[@]}"; do env+="\"${pair%%=*}\" => \"${pair#*=}\", "; done
    if [[ -n $fastcgi ]]; then
        handler="server.modules = ( \"mod_access\", \"mod_setenv\", \"mod_fastcgi\" )
fastcgi.server = ( \"/InklyGuestbook.cgi\" => ( (
    \"socket\" => \"$fastcgi\",
    \"bin-path\" => \"$site/InklyGuestbook.cgi\",
    \"max-procs\" => 1,
    \"check-local\" => \"disable\",
    \"bin-environment\" => ( $env\"PATH\" => \"/usr/bin:/bin\" )
) ) )"
    else
        handler="server.modules = ( \"mod_access\", \"mod_setenv\", \"mod_cgi\" )
cgi.assign = ( \".cgi\" => \"\" )"
    fi
    cat > "$file" << EOF
$handler
server.document-root = "$site"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$log"
server.breakagelog = "${log%/*}/breakage.log"
mimetype.assign = ( ".html" => "text/html; charset=utf-8",
                    ".txt" => "text/plain; charset=utf-8", ".gif" => "image/gif" )
setenv.add-environment = ( $env"PATH" => "/usr/bin:/bin" )
\$HTTP["url"] =~ "^/($deny)(/|\$)" { url.access-deny = ( "" ) }
EOF
}

# nginx_conf RUN SITE LISTEN ERRORLOG CONNECTIONS LINE...: RUN/nginx.conf, the
# nginx configuration the tests start from: in the foreground, one worker of
# CONNECTIONS connections, its pid file and temporary files in RUN (RUN/tmp),
# SITE served on LISTEN ("127.0.0.1:PORT", and any listen parameters), data/
# and tools/ refused, the templates in UTF-8, and the lines LINE in the
# program's location (after fastcgi_params), and the run's marker as
# fastcgi_param lines (fcgiwrap gives them to the program). The lines of
# $nginx_http (an upstream block, say) go in the http block.
nginx_http=
nginx_conf() {
    local run=$1 site=$2 listen=$3 log=$4 connections=$5 handler pair marker_lines=()
    shift 5
    for pair in "${run_marker[@]}"; do marker_lines+=("fastcgi_param ${pair%%=*} ${pair#*=};"); done
    handler=$(printf '            %s\n' "$@" "${marker_lines[@]}")
    mkdir -p "$run/tmp"
    cat > "$run/nginx.conf" << EOF
daemon off;
worker_processes 1;
pid $run/nginx.pid;
error_log $log warn;
events { worker_connections $connections; }
http {
    access_log off;
    client_body_temp_path $run/tmp/body;
    fastcgi_temp_path $run/tmp/fastcgi;
    proxy_temp_path $run/tmp/proxy;
    scgi_temp_path $run/tmp/scgi;
    uwsgi_temp_path $run/tmp/uwsgi;
    include /etc/nginx/mime.types;
    $nginx_http
    server {
        listen $listen;
        server_name 127.0.0.1;
        root $site;
        location ^~ /data/ { deny all; }
        location ^~ /tools/ { deny all; }
        location ^~ /message/ { charset utf-8; }
        location = /InklyGuestbook.cgi {
            include /etc/nginx/fastcgi_params;
$handler
        }
    }
}
EOF
}

# nginx_start RUN ERRORLOG LOG: nginx with RUN/nginx.conf (nginx_conf), RUN
# its prefix, its early errors to ERRORLOG, as the servers' user, its output
# appended to LOG; stopped by stop_servers. nginx writes its title over its
# environment, so the run's marker goes on its command line too (an env
# directive), where processes_left looks for it.
nginx_start() {
    local marker_args=()
    [[ -n ${INKLY_TEST_RUN:-} ]] && marker_args=(-g "env INKLY_TEST_RUN=$INKLY_TEST_RUN;")
    in_background "${as_user[@]}" nginx -p "$1" -c "$1/nginx.conf" -e "$2" "${marker_args[@]}" >> "$3" 2>&1
}

# lighttpd_start CONF LOG: lighttpd in the foreground, as the servers' user,
# its output appended to LOG; stopped by stop_servers.
lighttpd_start() {
    in_background "${as_user[@]}" lighttpd -D -f "$1" >> "$2" 2>&1
}

# Results of the load, fault and server tests: one line a check, and a last
# line "N passed, M failed" that CI reads.  `result_tag` (empty or, say,
# "[nginx] ") stands before each check's text.
passed=0 failed=0 result_tag=
ok() { passed=$((passed + 1)); printf 'ok   %s%s\n' "$result_tag" "$1"; }
# bad TEXT [DETAIL...]: a failed check with its details indented below it.
bad() {
    failed=$((failed + 1))
    printf 'FAIL %s%s\n' "$result_tag" "$1"
    shift
    local line
    for line in "$@"; do printf '       %s\n' "$line"; done
}
# check TEXT COMMAND...: a check that passes when COMMAND succeeds.
check() {
    local what=$1
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}
note() { printf 'note %s\n' "$*"; }
results_line() { printf '%s passed, %s failed\n' "$passed" "$failed"; }
