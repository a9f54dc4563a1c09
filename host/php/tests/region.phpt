--TEST--
The rules region (a plain dump named by zarp.rules_file): group rules in block mode, and the parameter pre-check
--INI--
zarp.mode=block
zarp.rules_file=${ZARP_TEST_RULES_DIR}/.rules
zarp.log_file={PWD}/region.jsonl
--FILE--
<?php
require __DIR__ . '/zarp_log.inc';
var_dump(system('echo zarp-test-shell'));
// The library marks the subject it checks in place: the script's string stays unchanged.
$cmd = 'echo zarp-test-mark';
var_dump(system($cmd), $cmd, 'echo zarp-test-mark');
var_dump(eval('return 1; // zarp_test_eval_marker'));
var_dump(eval('return "benign";'));
// A parameter pattern switches the RCE-logger mode on: the verdict is
// reported as internal and the call is not refused.
var_dump(eval('return "probe ran"; // zarp_test_eval_marker zarp_rce_probe'));
zarp_show_log(__DIR__ . '/region.jsonl');
foreach (zarp_log_entries(__DIR__ . '/region.jsonl') as $e) echo $e['recognizer'], "\n";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/region.jsonl'); ?>
--EXPECTF--
Warning: system(): refused by rule 8102 (region-shell-marker) in %s on line %d
bool(false)

Warning: system(): refused by rule 8104 (region-marking-rule) in %s on line %d
bool(false)
string(19) "echo zarp-test-mark"
string(19) "echo zarp-test-mark"

Warning: eval(): eval refused by rule 8101 (region-eval-marker) in %s on line %d
bool(false)
string(6) "benign"
string(9) "probe ran"
call system 8102 blocked
call system 8104 blocked
eval eval 8101 blocked
eval eval 8101 logged
Common recognizer
Common recognizer
Common recognizer
Internal recognizer
