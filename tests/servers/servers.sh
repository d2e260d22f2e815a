# Private database servers for the tests, the demo and the benchmark. Source this file, then:
#   hcs_servers_start DIR   start two MariaDB servers and the production stand-in under DIR
#                           (fresh data folders, loopback, free ports) and export HCS_* for
#                           the tests; see tests/support/test_env.h
#   hcs_servers_stop        stop all that hcs_servers_start started
#                           (HCS_NO_PEER=1: without the stand-in)
#   hcs_session NAME [CMD]  a private folder for the calling script's run in $run_dir, and
#                           the clean-up when that script exits: CMD, hcs_servers_stop, the
#                           folder removed
#   hcs_mariadb_start NAME / hcs_mariadb_stop NAME   (NAME: stock or mirror) for fault tests
#   hcs_write_settings FILE   the program's settings file for these servers (mode 600)
# The account the program uses gets a fresh random password each time.

HCS_SOURCE_DIR=${HCS_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}

hcs_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# hcs_make_tls DIR: throw-away certificates for one run, in DIR (made once):
#   ca.pem / ca.key           the run's certificate authority
#   server.pem / server.key   a server certificate it signed, naming DNS "localhost" only, so
#                             that a client that checks the name accepts "localhost" and
#                             refuses "127.0.0.1"
#   client.pem / client.key   a client certificate it signed (CN hcs_client)
#   other-ca.pem              an authority that signed none of them
hcs_make_tls() {
    local d=$1
    [ -s "$d/server.pem" ] && return 0
    mkdir -p "$d"
    ( umask 077
      cd "$d" || exit 1
      openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=hcs test CA" \
          -keyout ca.key -out ca.pem &&
      openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=hcs other CA" \
          -keyout other-ca.key -out other-ca.pem &&
      openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key \
          -out server.csr &&
      printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n' >server.ext &&
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
          -extfile server.ext -out server.pem &&
      openssl req -newkey rsa:2048 -nodes -subj "/CN=hcs_client" -keyout client.key \
          -out client.csr &&
      openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
          -out client.pem
    ) >"$d/openssl.log" 2>&1 || { cat "$d/openssl.log" >&2; return 1; }
}

hcs_mariadbd() { command -v mariadbd || echo /usr/sbin/mariadbd; }

# hcs_mariadb_start NAME: (re)starts the server NAME on its port and data folder, creating
# both on first use.
hcs_mariadb_start() {
    local name=$1 dir="$HCS_RUN_DIR/$1"
    local port_var="HCS_${name^^}_PORT"
    # Each server's temporary tables in its own folder: in the shared /tmp, another server's
    # clean-up can remove them (seen with two test runs at once).
    mkdir -p "$dir/tmp"
    if [ ! -d "$dir/data/mysql" ]; then
        mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --user="$(id -un)" \
            --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
            { cat "$dir/install.log"; return 1; }
    fi
    [ -n "${!port_var:-}" ] || export "$port_var=$(hcs_free_port)"
    # The main server offers TLS with the run's certificate; the mirror offers none.
    local tls=()
    [ "$name" = stock ] && tls=(--ssl-ca="$HCS_RUN_DIR/tls/ca.pem"
        --ssl-cert="$HCS_RUN_DIR/tls/server.pem" --ssl-key="$HCS_RUN_DIR/tls/server.key")
    # In a subshell, so that the server is no job of the calling shell (whose tests kill it).
    ( exec "$(hcs_mariadbd)" --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$dir/mysqld.sock" \
        --port="${!port_var}" --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" \
        --log-error="$dir/error.log" --user="$(id -un)" --skip-name-resolve \
        --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=2 \
        --max-connections=200 "${tls[@]}" </dev/null >/dev/null 2>&1 & )
    local i
    for i in $(seq 1 300); do
        mariadb --no-defaults -S "$dir/mysqld.sock" -u root -e 'SELECT 1' >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "MariaDB server '$name' did not start:" >&2
    tail -20 "$dir/error.log" >&2
    return 1
}

hcs_mariadb_stop() {
    local dir="$HCS_RUN_DIR/$1" pid
    [ -f "$dir/mysqld.pid" ] || return 0
    pid=$(cat "$dir/mysqld.pid" 2>/dev/null) || return 0
    kill -CONT "$pid" 2>/dev/null
    kill "$pid" 2>/dev/null
    local i
    for i in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/mysqld.pid"
}

hcs_admin_sql() { # NAME SQL...
    local name=$1; shift
    mariadb --no-defaults -S "$HCS_RUN_DIR/$name/mysqld.sock" -u root "$@"
}

hcs_peer_start() {
    local dir="$HCS_RUN_DIR/peer"
    mkdir -p "$dir"
    rm -f "$dir/port" "$dir/control"
    python3 "$HCS_SOURCE_DIR/tests/peer/tds_peer.py" --host 127.0.0.1 --port 0 \
        --port-file "$dir/port" --user "$HCS_PROD_USER" --password-env HCS_PROD_PASSWORD \
        --fixture "${HCS_PROD_FIXTURE:-$HCS_SOURCE_DIR/tests/fixtures/production.sql}" \
        --statement-log "$dir/statements.log" --control "$dir/control" \
        --pid-file "$dir/peer.pid" --tls-cert "$HCS_RUN_DIR/tls/server.pem" \
        --tls-key "$HCS_RUN_DIR/tls/server.key" </dev/null >"$dir/peer.out" 2>&1 &
    local i
    for i in $(seq 1 100); do
        [ -s "$dir/port" ] && [ -S "$dir/control" ] && break
        sleep 0.1
    done
    if [ ! -s "$dir/port" ]; then
        echo "The production stand-in did not start:" >&2
        cat "$dir/peer.out" >&2
        return 1
    fi
    export HCS_PROD_PORT=$(cat "$dir/port")
}

hcs_peer_stop() {
    local dir="$HCS_RUN_DIR/peer" pid
    [ -f "$dir/peer.pid" ] || return 0
    pid=$(cat "$dir/peer.pid")
    kill -CONT "$pid" 2>/dev/null
    kill "$pid" 2>/dev/null
    local i
    for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/peer.pid"
}

# hcs_write_settings FILE [WORKSTATION]: the program's settings file for the servers started
# here, readable by its owner alone.
hcs_write_settings() {
    mkdir -p "$(dirname "$1")"
    ( umask 077
      cat >"$1" <<INI
[stock]
host=$HCS_STOCK_HOST
port=$HCS_STOCK_PORT
user=$HCS_STOCK_USER
password=$HCS_STOCK_PASSWORD

[stock_mirror]
host=$HCS_STOCK_HOST
port=$HCS_MIRROR_PORT
user=$HCS_MIRROR_USER
password=$HCS_MIRROR_PASSWORD

[production]
server=$HCS_PROD_HOST
port=$HCS_PROD_PORT
user=$HCS_PROD_USER
password=$HCS_PROD_PASSWORD
catalog=PRODUCCIONNORVELO
workstation_id=${2:-TESTS}
INI
    )
}

# hcs_grants SERVER ACCOUNT: the privileges the program needs, and no more (docs/security.md lists
# the same), by column. On the main server: read the columns of the two stock tables that the
# lookups, the before images and the check of the run's own insert name (id for a row's
# identity); insert the five columns of the insert fallback; change activo and estado only;
# insert the four columns of a log row, and read them back (a retry looks for the log row of
# the record its interrupted run had begun). On the mirror, which the program only connects
# to: a privilege in Norvelo that lets the connection open the database and reads nothing.
# The accounts are made with MAX_USER_CONNECTIONS 10 (main) and 5 (mirror).
hcs_grants() {
    if [ "$1" = mirror ]; then
        echo "GRANT SHOW VIEW ON Norvelo.logs TO $2;"
    else
        local t
        for t in stock_hcs_act stock_hcs_pasv; do
            echo "GRANT SELECT (id, nhc, caja, fecha_hora, activo, estado),"
            echo "      INSERT (nhc, caja, fecha_hora, activo, estado),"
            echo "      UPDATE (activo, estado) ON Norvelo.$t TO $2;"
        done
        echo "GRANT SELECT (id, usuario, descripcion, fecha_hora, tipo_mensaje),"
        echo "      INSERT (usuario, descripcion, fecha_hora, tipo_mensaje) ON Norvelo.logs TO $2;"
    fi
}

hcs_random_secret() { python3 -c 'import secrets; print(secrets.token_urlsafe(18))'; }

hcs_servers_start() {
    export HCS_RUN_DIR=$1
    mkdir -p "$HCS_RUN_DIR"
    export HCS_SOURCE_DIR
    export HCS_STOCK_HOST=127.0.0.1
    export HCS_STOCK_USER=hcs_app
    export HCS_STOCK_PASSWORD=${HCS_STOCK_PASSWORD:-$(hcs_random_secret)}
    # The mirror offers no TLS, so it has an account of its own: the main account's password
    # never crosses a link in clear.
    export HCS_MIRROR_USER=hcs_mirror
    export HCS_MIRROR_PASSWORD=${HCS_MIRROR_PASSWORD:-$(hcs_random_secret)}
    export HCS_PROD_HOST=127.0.0.1
    export HCS_PROD_USER=hcs_prod
    export HCS_PROD_PASSWORD=${HCS_PROD_PASSWORD:-$(hcs_random_secret)}
    hcs_make_tls "$HCS_RUN_DIR/tls" || return 1
    export HCS_TLS_CA=$HCS_RUN_DIR/tls/ca.pem
    export HCS_TLS_OTHER_CA=$HCS_RUN_DIR/tls/other-ca.pem
    export HCS_TLS_CLIENT_CERT=$HCS_RUN_DIR/tls/client.pem
    export HCS_TLS_CLIENT_KEY=$HCS_RUN_DIR/tls/client.key
    local name
    for name in stock mirror; do
        hcs_mariadb_start "$name" || return 1
        hcs_admin_sql "$name" <"$HCS_SOURCE_DIR/tests/fixtures/stock_schema.sql" || return 1
        local user=$HCS_STOCK_USER password=$HCS_STOCK_PASSWORD limit=10
        [ "$name" = mirror ] && user=$HCS_MIRROR_USER password=$HCS_MIRROR_PASSWORD limit=5
        local host
        for host in 127.0.0.1 localhost; do
            hcs_admin_sql "$name" <<SQL || return 1
CREATE OR REPLACE USER '$user'@'$host' IDENTIFIED BY '$password'
    WITH MAX_USER_CONNECTIONS $limit;
SQL
            hcs_admin_sql "$name" <<<"$(hcs_grants "$name" "'$user'@'$host'")" || return 1
        done
    done
    export HCS_STOCK_ADMIN_SOCKET=$HCS_RUN_DIR/stock/mysqld.sock
    export HCS_MIRROR_ADMIN_SOCKET=$HCS_RUN_DIR/mirror/mysqld.sock
    export HCS_STOCK_PIDFILE=$HCS_RUN_DIR/stock/mysqld.pid
    if [ -z "${HCS_NO_PEER:-}" ] && [ -f "$HCS_SOURCE_DIR/tests/peer/tds_peer.py" ]; then
        hcs_peer_start || return 1
        export HCS_PEER_CONTROL=$HCS_RUN_DIR/peer/control
        export HCS_PEER_LOG=$HCS_RUN_DIR/peer/statements.log
        export HCS_PEER_PIDFILE=$HCS_RUN_DIR/peer/peer.pid
    fi
}

# hcs_session NAME [COMMAND]: makes $run_dir, a private folder for this run, and arranges that
# when the calling script exits (also after Ctrl-C or TERM) COMMAND runs, the servers started
# here stop and the folder goes. Cleaning up never changes the exit status, and one step that
# fails does not skip the others (the stop functions end in commands that fail when a server
# is already gone).
hcs_session() {
    run_dir=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    HCS_SESSION_CLEANUP=${2:-}
    trap hcs_session_end EXIT
    trap 'exit 130' INT TERM
}

hcs_session_end() {
    set +e
    [ -z "$HCS_SESSION_CLEANUP" ] || $HCS_SESSION_CLEANUP
    hcs_servers_stop
    rm -rf "$run_dir"
}

hcs_servers_stop() {
    [ -n "${HCS_RUN_DIR:-}" ] || return 0
    hcs_peer_stop
    hcs_mariadb_stop stock
    hcs_mariadb_stop mirror
}
