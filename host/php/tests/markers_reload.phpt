--TEST--
The markers file is read again at request start: a damaged new version is logged once and the markers in use stay active
--SKIPIF--
<?php
if (!extension_loaded('pdo_sqlite')) die('skip pdo_sqlite not loaded');
// The library accepts only a markers file owned by root.
if (posix_getuid() !== 0) die('skip the markers file must be owned by root');
?>
--FILE--
<?php
require __DIR__ . '/zarp_log.inc';
$root = __DIR__ . '/markers_reload_root';
@mkdir($root);
$markers = __DIR__ . '/markers_reload.txt';
file_put_contents($markers, "zarp-db-markers 1\nzarp-sql-marker\n");
chmod($markers, 0644);
file_put_contents("$root/sql.php", '<?php $db = new PDO("sqlite::memory:"); $db->exec("CREATE TABLE t (v TEXT)");'
    . ' var_export(@$db->exec("INSERT INTO t VALUES (\'zarp-sql-marker\')"));');
$log = __DIR__ . '/markers_reload.jsonl';

$s = stream_socket_server('tcp://127.0.0.1:0');
$port = (int)substr(strrchr(stream_socket_get_name($s, false), ':'), 1);
fclose($s);
$null = ['file', '/dev/null', 'w'];
$p = proc_open([PHP_BINARY, '-d', 'display_errors=0', '-d', 'extension=' . getenv('ZARP_TEST_EXTENSION'),
                '-d', 'zarp.mode=block', '-d', "zarp.log_file=$log", '-d', "zarp.markers_file=$markers",
                '-S', "127.0.0.1:$port", '-t', $root], [0 => ['file', '/dev/null', 'r'], 1 => $null, 2 => $null], $pipes);
for ($i = 0; $i < 100 && !($c = @fsockopen('127.0.0.1', $port)); ++$i) usleep(50000);
if ($c) fclose($c);
function get(int $port): string {
    $c = fsockopen('127.0.0.1', $port);
    fwrite($c, "GET /sql.php HTTP/1.0\r\nHost: localhost\r\n\r\n");
    $body = explode("\r\n\r\n", stream_get_contents($c), 2)[1] ?? '';
    fclose($c);
    return $body;
}
echo get($port), "\n";
file_put_contents($markers, "zarp-db-markers 2\nsomething else\n");
echo get($port), "\n", get($port), "\n";
proc_terminate($p);
proc_close($p);
foreach (zarp_log_entries($log) as $e)
    echo $e['kind'], ' ', $e['action'] ?? '-', ' ', isset($e['message']) ? str_replace($markers, 'M', $e['message']) : '', "\n";
?>
--CLEAN--
<?php
@unlink(__DIR__ . '/markers_reload.jsonl');
@unlink(__DIR__ . '/markers_reload.txt');
@unlink(__DIR__ . '/markers_reload_root/sql.php');
@rmdir(__DIR__ . '/markers_reload_root');
?>
--EXPECTF--
false
false
false
sql blocked 
worker - markers file M: %s; the markers in use stay active
sql blocked 
sql blocked 
