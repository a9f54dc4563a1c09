--TEST--
Log file: a FIFO, a hard link or a file of another user is not written; the line goes to the error log
--SKIPIF--
<?php if (!function_exists('posix_mkfifo') || posix_geteuid() !== 0) die('skip needs posix and root'); ?>
--INI--
zarp.mode=log
zarp.log_file={PWD}/log_file_unsafe.jsonl
error_log={PWD}/log_file_unsafe.err
--FILE--
<?php
$log = __DIR__ . '/log_file_unsafe.jsonl';
$err = __DIR__ . '/log_file_unsafe.err';
$other = __DIR__ . '/log_file_unsafe.other';
$plant = [
    'fifo' => fn() => posix_mkfifo($log, 0666),
    'hard link' => fn() => touch($other) && link($other, $log),
    'other owner' => fn() => touch($log) && chown($log, 'nobody'),
    'own file' => fn() => touch($log),
];
foreach ($plant as $case => $make) {
    @unlink($log);
    @unlink($err);
    @unlink($other);
    $make();
    // Read-write open of a FIFO does not wait, and holds whatever is written to it.
    $fifo = filetype($log) === 'fifo' ? fopen($log, 'r+') : null;
    if ($fifo) stream_set_blocking($fifo, false);
    system('true zarp-test-shell');
    clearstatcache();
    $in_log = $fifo ? (string) fread($fifo, 65536) : (string) file_get_contents($log);
    $in_other = is_file($other) ? file_get_contents($other) : '';
    $in_err = (string) @file_get_contents($err);
    printf("%s: log %d, error log %d\n", $case, str_contains($in_log . $in_other, '"rule_id":9102'),
           str_contains($in_err, '"rule_id":9102'));
}
?>
--CLEAN--
<?php
foreach (['jsonl', 'err', 'other'] as $ext) @unlink(__DIR__ . "/log_file_unsafe.$ext");
?>
--EXPECT--
fifo: log 0, error log 1
hard link: log 0, error log 1
other owner: log 0, error log 1
own file: log 1, error log 0
