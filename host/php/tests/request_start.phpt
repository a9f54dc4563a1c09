--TEST--
Request start: a rule on the script name is logged once in log mode and stops the script in block mode
--FILE--
<?php
require __DIR__ . '/zarp_log.inc';
$script = __DIR__ . '/zarp_refused_request.php';
file_put_contents($script, '<?php echo "script ran\n";');
foreach (['log', 'block'] as $mode) {
    $log = __DIR__ . "/request_start_$mode.jsonl";
    $cmd = [PHP_BINARY, '-n', '-d', 'display_errors=1', '-d', 'extension=' . getenv('ZARP_TEST_EXTENSION'),
            '-d', "zarp.mode=$mode", '-d', "zarp.log_file=$log", $script];
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    echo "$mode: ", trim(stream_get_contents($pipes[1])), "\n";
    proc_close($p);
    zarp_show_log($log);
}
?>
--CLEAN--
<?php
@unlink(__DIR__ . '/zarp_refused_request.php');
@unlink(__DIR__ . '/request_start_log.jsonl');
@unlink(__DIR__ . '/request_start_block.jsonl');
?>
--EXPECT--
log: script ran
request - 9105 logged
block: Warning: request refused by rule 9105 (test-refused-script) in Unknown on line 0
request - 9105 blocked
