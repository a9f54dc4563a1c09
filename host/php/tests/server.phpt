--TEST--
One worker serving several requests (PHP's built-in server): request state starts afresh each time, a damaged rules file is reported once
--SKIPIF--
<?php if (!function_exists('proc_open')) die('skip proc_open not available'); ?>
--FILE--
<?php
require __DIR__ . '/zarp_log.inc';
$root = __DIR__ . '/server_root';
@mkdir($root);
file_put_contents("$root/zarp_refused_request.php", '<?php echo "refused script ran";');
file_put_contents("$root/page.php", '<?php echo "page ", var_export(@system("true zarp-test-shell"), true);');
// a.php alone has a per-script rule: it must follow the script from request to request.
foreach (['a', 'b'] as $name)
    file_put_contents("$root/$name.php", '<?php echo basename(__FILE__), " ", var_export(@system("true zarp-script-only"), true);');

function free_port(): int {
    $s = stream_socket_server('tcp://127.0.0.1:0');
    $name = stream_socket_get_name($s, false);
    fclose($s);
    return (int)substr(strrchr($name, ':'), 1);
}

function get(int $port, string $path): string {
    $c = fsockopen('127.0.0.1', $port);
    fwrite($c, "GET $path HTTP/1.0\r\nHost: localhost\r\n\r\n");
    [$head, $body] = explode("\r\n\r\n", stream_get_contents($c), 2) + [1 => ''];
    fclose($c);
    return strtok($head, "\r\n") . ' | ' . trim($body);
}

// Serves $root with one worker and the given settings, and asks for $paths in order.
function serve(string $root, array $settings, array $paths): void {
    $port = free_port();
    $cmd = [PHP_BINARY, '-n', '-d', 'display_errors=0', '-d', 'extension=' . getenv('ZARP_TEST_EXTENSION')];
    foreach ($settings as $name => $value) array_push($cmd, '-d', "$name=$value");
    array_push($cmd, '-S', "127.0.0.1:$port", '-t', $root);
    $null = ['file', '/dev/null', 'w'];
    $p = proc_open($cmd, [0 => ['file', '/dev/null', 'r'], 1 => $null, 2 => $null], $pipes);
    for ($i = 0; $i < 100 && !($c = @fsockopen('127.0.0.1', $port)); ++$i) usleep(50000);
    if ($c) fclose($c);
    foreach ($paths as $path) echo get($port, $path), "\n";
    proc_terminate($p);
    proc_close($p);
}

$log = __DIR__ . '/server_block.jsonl';
serve($root, ['zarp.mode' => 'block', 'zarp.log_file' => $log],
      ['/zarp_refused_request.php', '/page.php', '/page.php', '/a.php', '/b.php', '/a.php', '/b.php']);
zarp_show_log($log);
$owner = posix_getpwuid(fileowner($root))['name'];
foreach (zarp_log_entries($log) as $e)
    if (($e['tenant'] ?? '') !== $owner || $e['script'] !== "$root/" . basename($e['script']))
        echo "unexpected tenant or script: ", json_encode($e), "\n";

$log = __DIR__ . '/server_damaged.jsonl';
serve($root, ['zarp.mode' => 'block', 'zarp.log_file' => $log,
              'zarp.rules_file' => __DIR__ . '/damaged.rules'],
      ['/page.php', '/page.php', '/zarp_refused_request.php']);
zarp_show_log($log);

// The RCE-logger mode a parameter pattern turns on ends with its request:
// the next request's verdict is acted on again.
file_put_contents("$root/probe.php", '<?php echo "probe ", eval("return 1; // zarp_test_eval_marker zarp_rce_probe");');
$log = __DIR__ . '/server_rce.jsonl';
serve($root, ['zarp.mode' => 'block', 'zarp.log_file' => $log,
              'zarp.rules_file' => getenv('ZARP_TEST_RULES_DIR') . '/.rules'],
      ['/probe.php', '/page.php']);
zarp_show_log($log);
?>
--CLEAN--
<?php
@unlink(__DIR__ . '/server_block.jsonl');
@unlink(__DIR__ . '/server_damaged.jsonl');
@unlink(__DIR__ . '/server_rce.jsonl');
@unlink(__DIR__ . '/server_root/probe.php');
@unlink(__DIR__ . '/server_root/page.php');
@unlink(__DIR__ . '/server_root/zarp_refused_request.php');
@unlink(__DIR__ . '/server_root/a.php');
@unlink(__DIR__ . '/server_root/b.php');
@rmdir(__DIR__ . '/server_root');
?>
--EXPECT--
HTTP/1.0 403 Forbidden | 
HTTP/1.0 200 OK | page false
HTTP/1.0 200 OK | page false
HTTP/1.0 200 OK | a.php false
HTTP/1.0 200 OK | b.php ''
HTTP/1.0 200 OK | a.php false
HTTP/1.0 200 OK | b.php ''
request - 9105 blocked
call system 9102 blocked
call system 9102 blocked
call system 9201 blocked
call system 9201 blocked
HTTP/1.0 200 OK | page ''
HTTP/1.0 200 OK | page ''
HTTP/1.0 200 OK | refused script ran
worker - - -
HTTP/1.0 200 OK | probe 1
HTTP/1.0 200 OK | page false
eval eval 8101 logged
call system 8102 blocked
