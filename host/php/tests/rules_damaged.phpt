--TEST--
A damaged rules file: the worker says so once and keeps running without rules
--INI--
zarp.mode=block
zarp.rules_file={PWD}/damaged.rules
zarp.log_file={PWD}/rules_damaged.jsonl
--FILE--
<?php
require __DIR__ . '/zarp_log.inc';
system('echo zarp-test-shell');
eval('echo "eval ran\n"; // zarp_test_eval_marker');
system('echo zarp-test-shell again');
foreach (zarp_log_entries(__DIR__ . '/rules_damaged.jsonl') as $e)
    echo $e['kind'], ': ', $e['message'], "\n";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/rules_damaged.jsonl'); ?>
--EXPECTF--
Warning: PHP Startup: rules not loaded (%s); running without rules in Unknown on line 0
zarp-test-shell
eval ran
zarp-test-shell again
worker: rules not loaded (%s); running without rules
