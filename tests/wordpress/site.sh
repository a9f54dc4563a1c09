# Shared by the WordPress end-to-end test and the overhead measurement: a
# private MariaDB server, a private copy of Debian's WordPress, PHP's built-in
# server in front of it, the site's own installer and a curl client. Source it,
# set `work` (a directory of its own, emptied here) and call site_start.
#
# Nothing outside `work` is touched: the database runs as the current user on
# a socket inside it with networking off, the site is a copy of
# /usr/share/wordpress with its own wp-config.php and wp-content, and every
# server listens on 127.0.0.1 only. site_stop (installed as an EXIT trap by
# site_start) ends exactly the processes started here.

wp_src=/usr/share/wordpress
wp_user=admin
wp_pass='e2e-Admin-Pass-41'
wp_title='Zarp Test Site'

# ---- prerequisites -----------------------------------------------------------

# Prints what is missing for the site to run; empty when everything is there.
site_missing() {
  local c missing=()
  for c in php curl mariadbd mariadb mariadb-admin mariadb-install-db; do
    command -v "$c" >/dev/null 2>&1 || [ -x "/usr/sbin/$c" ] || missing+=("$c")
  done
  [ -f "$wp_src/wp-settings.php" ] || missing+=("wordpress")
  [ -d "$wp_src/wp-content/themes/twentytwentythree" ] || missing+=("wordpress-theme-twentytwentythree")
  if command -v php >/dev/null 2>&1; then
    php -r 'exit(extension_loaded("mysqli") ? 0 : 1);' || missing+=("php8.2-mysql")
  fi
  echo "${missing[*]}"
}

# ---- processes ---------------------------------------------------------------

site_pids=()
server_pids=()

# Ends the PHP servers started by server_start.
site_stop_servers() {
  local pid
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${server_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  server_pids=()
}

# Ends the servers and then the database.
site_stop() {
  local pid
  site_stop_servers
  if [ -n "${db_sock:-}" ] && [ -S "$db_sock" ]; then
    mariadb-admin --no-defaults --socket="$db_sock" -uroot shutdown >/dev/null 2>&1 || true
  fi
  for pid in "${site_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${site_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  site_pids=()
  [ -z "${db_tmp:-}" ] || rm -rf "$db_tmp"
  case "${work:-}" in
    /var/lib/zarp-* | "$HOME"/zarp-*) rm -rf "$work" ;;
  esac
}

# Reports a failure with the ends of the servers' logs, and exits.
fail() {
  local f
  for f in "${work:-/nonexistent}"/server-*.log "${work:-/nonexistent}/php-errors.log"; do
    [ -s "$f" ] || continue
    echo "--- last lines of $f" >&2
    tail -n 15 "$f" >&2
  done
  echo "FAIL: $*" >&2
  exit 1
}

# A port on 127.0.0.1 that nothing listens on right now.
free_port() {
  php -r '$s = stream_socket_server("tcp://127.0.0.1:0", $e, $m) or exit(1);
          echo explode(":", stream_socket_get_name($s, false))[1], "\n";'
}

# ---- database ----------------------------------------------------------------

db_start() {
  local dbdir=$work/db mariadbd=mariadbd i
  command -v mariadbd >/dev/null 2>&1 || mariadbd=/usr/sbin/mariadbd
  db_sock=$dbdir/sock
  # A Unix socket path holds at most 107 bytes.
  if [ ${#db_sock} -ge 100 ]; then
    db_tmp=$(mktemp -d /tmp/zarp-wp-db.XXXXXX)
    db_sock=$db_tmp/sock
  fi
  mkdir -p "$dbdir/data"
  mariadb-install-db --no-defaults --datadir="$dbdir/data" --user="$(id -un)" \
    --auth-root-authentication-method=normal --skip-test-db >"$dbdir/install.log" 2>&1 ||
    { cat "$dbdir/install.log" >&2; fail "mariadb-install-db"; }
  "$mariadbd" --no-defaults --datadir="$dbdir/data" --socket="$db_sock" --skip-networking \
    --user="$(id -un)" --pid-file="$dbdir/pid" --log-error="$dbdir/error.log" \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --skip-log-bin 2>>"$dbdir/error.log" &
  site_pids+=($!)
  for i in $(seq 1 100); do
    mariadb-admin --no-defaults --socket="$db_sock" -uroot ping >/dev/null 2>&1 && break
    kill -0 "${site_pids[-1]}" 2>/dev/null || { cat "$dbdir/error.log" >&2; fail "mariadbd exited"; }
    sleep 0.2
  done
  sql "CREATE DATABASE wordpress CHARACTER SET utf8mb4;
       CREATE USER 'wp'@'localhost' IDENTIFIED BY 'wp-db-pass';
       GRANT ALL ON wordpress.* TO 'wp'@'localhost';" || fail "creating the database"
}

# Runs SQL as root over the private socket; prints rows tab-separated, no header.
sql() {
  mariadb --no-defaults --socket="$db_sock" -uroot --batch --skip-column-names wordpress -e "$1" 2>/dev/null ||
    mariadb --no-defaults --socket="$db_sock" -uroot --batch --skip-column-names -e "$1"
}

# ---- site --------------------------------------------------------------------

# A copy of Debian's WordPress whose wp-config.php names the private database;
# Debian's own wp-config.php reads /etc/wordpress, so it is replaced. WP_HOME
# follows the request's host and the cookie names do not depend on it, so
# servers on several ports serve one site to one logged-in client.
site_prepare() {
  site=$work/site
  cp -a "$wp_src" "$site"
  mkdir -p "$site/wp-content/uploads" "$site/wp-content/mu-plugins"
  # The test has no network; loopback requests to the one-at-a-time built-in
  # server would only wait for their timeout (the installer makes two).
  cat >"$site/wp-content/mu-plugins/offline.php" <<'PLUGIN'
<?php
add_filter('pre_http_request', function () {
  return new WP_Error('http_request_failed', 'This site has no network.');
});
PLUGIN
  cat >"$site/wp-config.php" <<CONFIG
<?php
define('DB_NAME', 'wordpress');
define('DB_USER', 'wp');
define('DB_PASSWORD', 'wp-db-pass');
define('DB_HOST', 'localhost:$db_sock');
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
define('AUTH_KEY', 'e2e-auth-key');
define('SECURE_AUTH_KEY', 'e2e-secure-auth-key');
define('LOGGED_IN_KEY', 'e2e-logged-in-key');
define('NONCE_KEY', 'e2e-nonce-key');
define('AUTH_SALT', 'e2e-auth-salt');
define('SECURE_AUTH_SALT', 'e2e-secure-auth-salt');
define('LOGGED_IN_SALT', 'e2e-logged-in-salt');
define('NONCE_SALT', 'e2e-nonce-salt');
\$table_prefix = 'wp_';
if (isset(\$_SERVER['HTTP_HOST'])) {
  define('WP_HOME', 'http://' . \$_SERVER['HTTP_HOST']);
  define('WP_SITEURL', 'http://' . \$_SERVER['HTTP_HOST']);
}
define('COOKIEHASH', md5('zarp-e2e-site'));
define('WP_CONTENT_DIR', __DIR__ . '/wp-content');
// No outbound connections and no loopback cron requests: the built-in server
// answers one request at a time, and the test must not depend on the network.
define('WP_HTTP_BLOCK_EXTERNAL', true);
define('DISABLE_WP_CRON', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('WP_DEBUG', false);
if (!defined('ABSPATH')) define('ABSPATH', __DIR__ . '/');
require_once ABSPATH . 'wp-settings.php';
CONFIG
}

# Starts PHP's built-in server on a free port with extra php options ("$@");
# sets `port` and appends the process id to server_pids. The server's own log
# goes to $work/server-PORT.log.
server_start() {
  local i try
  for try in 1 2 3; do
    port=$(free_port)
    php -d display_errors=0 -d log_errors=1 -d error_log="$work/php-errors.log" "$@" \
      -S "127.0.0.1:$port" -t "$site" >"$work/server-$port.log" 2>&1 &
    server_pids+=($!)
    for i in $(seq 1 50); do
      curl -s -o /dev/null "http://127.0.0.1:$port/wp-includes/images/blank.gif" && return 0
      kill -0 "${server_pids[-1]}" 2>/dev/null || break
      sleep 0.1
    done
  done
  cat "$work/server-$port.log" >&2
  fail "PHP's built-in server did not start"
}

# ---- client ------------------------------------------------------------------

# http METHOD PATH [curl args...]: one request with the shared cookie jar; the
# body goes to $work/body, the status to `code`, the Location header to
# `location`.
http() {
  local method=$1 path=$2 out
  shift 2
  out=$(curl -sS -X "$method" -o "$work/body" -D "$work/headers" -b "$work/cookies" -c "$work/cookies" \
    -w '%{http_code}' "$@" "http://127.0.0.1:$port$path") || fail "curl $method $path"
  code=$out
  location=$(sed -n 's/^[Ll]ocation: *\(.*\)\r$/\1/p' "$work/headers" | tail -1)
}

# expect_page CODE TEXT METHOD PATH [curl args...]: the request answers CODE and
# (when TEXT is not empty) its body contains TEXT.
expect_page() {
  local want=$1 text=$2
  shift 2
  http "$@"
  [ "$code" = "$want" ] || { head -c 2000 "$work/body" >&2; fail "$1 $2: status $code, expected $want"; }
  if [ -n "$text" ] && ! grep -qF -- "$text" "$work/body"; then
    head -c 2000 "$work/body" >&2
    fail "$1 $2: body lacks '$text'"
  fi
}

# The value of hidden field NAME in the last body.
form_field() {
  grep -o "name=\"$1\" value=\"[^\"]*\"" "$work/body" | head -1 | sed 's/.*value="\([^"]*\)"/\1/'
}

# ---- installer and login -----------------------------------------------------

site_install() {
  expect_page 200 "" GET /wp-admin/install.php
  grep -q 'name="weblog_title"' "$work/body" || { head -c 2000 "$work/body" >&2; fail "installer form missing"; }
  expect_page 200 "Success!" POST "/wp-admin/install.php?step=2" \
    --data-urlencode "weblog_title=$wp_title" --data-urlencode "user_name=$wp_user" \
    --data-urlencode "admin_password=$wp_pass" --data-urlencode "admin_password2=$wp_pass" \
    --data-urlencode "pw_weak=on" --data-urlencode "admin_email=admin@example.invalid" \
    --data-urlencode "blog_public=0" --data-urlencode "language="
}

site_login() {
  http GET /wp-login.php
  expect_page 302 "" POST /wp-login.php --data-urlencode "log=$wp_user" --data-urlencode "pwd=$wp_pass" \
    --data-urlencode "wp-submit=Log In" --data-urlencode "redirect_to=/wp-admin/" --data-urlencode "testcookie=1"
  grep -q wordpress_logged_in "$work/cookies" || fail "login set no session cookie"
}

# Prints the working directory for a test named NAME of BUILD: BUILD/NAME, unless
# BUILD lies under a temporary directory. A site under /tmp/ would have every
# include match the sample ruleset's rule against including temporary files,
# so the site then goes to a fresh directory under /var/lib (or $HOME), which
# site_stop removes.
site_work_dir() {
  local build real base
  build=$1
  real=$(realpath -m "$build")
  case "$real/" in
    /tmp/* | /var/tmp/* | /dev/shm/*) ;;
    *) echo "$build/$2"; return ;;
  esac
  base=/var/lib
  [ -w "$base" ] || base=$HOME
  mktemp -d "$base/zarp-$2.XXXXXX"
}

# Database, site, one server with the given php options, installed site.
site_start() {
  [ -n "${work:-}" ] || fail "site_start: work is not set"
  rm -rf "$work"
  mkdir -p "$work"
  trap site_stop EXIT
  trap 'exit 130' INT TERM
  db_start
  site_prepare
}
