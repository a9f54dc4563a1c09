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
