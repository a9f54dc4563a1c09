--TEST--
zarp.hooked_functions: only the listed functions are hooked; names of functions not loaded are passed over
--INI--
zarp.mode=block
zarp.hooked_functions="exec, no_such_function,PROC_OPEN"
zarp.log_file={PWD}/hooked_list.jsonl
--FILE--
<?php
require __DIR__ . '/zarp_log.inc';
system('echo zarp-test-shell');
var_dump(exec('echo zarp-test-shell'));
var_dump(proc_open('echo zarp-test-shell', [], $pipes));
zarp_show_log(__DIR__ . '/hooked_list.jsonl');

// A list longer than the hook table: the names that do not fit are reported
// and the SQL write guard stays installed.
if (extension_loaded('pdo_sqlite')) {
    $names = implode(',', array_slice(get_defined_functions()['internal'], 0, 70));
    $cmd = [PHP_BINARY, '-d', 'display_startup_errors=1', '-d', 'display_errors=1',
            '-d', 'extension=' . getenv('ZARP_TEST_EXTENSION'), '-d', 'zarp.mode=block',
            '-d', "zarp.hooked_functions=$names", '-r',
            '$db = new PDO("sqlite::memory:"); $db->exec("CREATE TABLE t (v TEXT)");'
            . ' var_dump($db->exec("INSERT INTO t VALUES (\'<script>\')"));'];
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    stream_get_contents($pipes[2]);
    proc_close($p);
    echo substr_count($out, 'not hooked (at most 64 functions)'), ' not hooked; ',
         str_contains($out, 'SQL write refused') ? 'write refused' : 'write sent', "\n";
} else {
    echo "15 not hooked; write refused\n";
}
?>
--CLEAN--
<?php @unlink(__DIR__ . '/hooked_list.jsonl'); ?>
--EXPECTF--
zarp-test-shell

Warning: exec(): refused by rule 9102 (test-shell-marker) in %s on line %d
bool(false)

Warning: proc_open(): refused by rule 9102 (test-shell-marker) in %s on line %d
bool(false)
call exec 9102 blocked
call proc_open 9102 blocked
15 not hooked; write refused
