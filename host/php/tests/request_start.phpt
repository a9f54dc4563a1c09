--TEST--
Request start: a rule on the script name is logged once in log mode and stops the script in block mode
--FILE--
<?php
require __DIR__ . '/zarp_log.inc';
$script = __DIR__ . '/zarp_refused_request.php';
$prepend = __DIR__ . '/request_start_prepend.php';
file_put_contents($script, '<?php echo "script ran\n";');
file_put_contents($prepend, '<?php echo "prepend ran\n";');
// A refused request runs no code at all: neither its script nor an auto_prepend_file.
foreach (['log' => [], 'block' => [], 'block, prepend' => ['-d', "auto_prepend_file=$prepend"]] as $mode => $extra) {
    $log = __DIR__ . "/request_start.jsonl";
    @unlink($log);
    $cmd = [PHP_BINARY, '-n', '-d', 'display_errors=1', '-d', 'extension=' . getenv('ZARP_TEST_EXTENSION'),
            '-d', 'zarp.mode=' . strtok($mode, ','), '-d', "zarp.log_file=$log", ...$extra, $script];
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    echo "$mode: ", trim(stream_get_contents($pipes[1])), "\n";
    proc_close($p);
    zarp_show_log($log);
}
?>
--CLEAN--
<?php
@unlink(__DIR__ . '/zarp_refused_request.php');
@unlink(__DIR__ . '/request_start_prepend.php');
@unlink(__DIR__ . '/request_start.jsonl');
?>
--EXPECT--
log: script ran
request - 9105 logged
block: Warning: request refused by rule 9105 (test-refused-script) in Unknown on line 0
request - 9105 blocked
block, prepend: Warning: request refused by rule 9105 (test-refused-script) in Unknown on line 0
request - 9105 blocked
