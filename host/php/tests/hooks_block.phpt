--TEST--
Block mode: a refused function returns false with a warning, a refused include or eval does not run
--INI--
zarp.mode=block
zarp.log_file={PWD}/hooks_block.jsonl
--FILE--
<?php
require __DIR__ . '/zarp_log.inc';
$log = __DIR__ . '/hooks_block.jsonl';
$out = __DIR__ . '/hooks_block.data';

var_dump(system('echo benign'));
var_dump(system('echo zarp-test-shell'));
var_dump(file_put_contents($out, 'zarp-test-payload'), file_exists($out));
var_dump(file_put_contents($out, 'fine'), file_get_contents($out));

var_dump(eval('return "eval benign";'));
var_dump(eval('echo "must not run\n"; return 1; // zarp_test_eval_marker'));
file_put_contents(__DIR__ . '/zarp_test_include_b.inc', '<?php echo "must not run\n";');
var_dump(include __DIR__ . '/zarp_test_include_b.inc');

zarp_show_log($log);
?>
--CLEAN--
<?php
@unlink(__DIR__ . '/hooks_block.jsonl');
@unlink(__DIR__ . '/hooks_block.data');
@unlink(__DIR__ . '/zarp_test_include_b.inc');
?>
--EXPECTF--
benign
string(6) "benign"

Warning: system(): refused by rule 9102 (test-shell-marker) in %s on line %d
bool(false)

Warning: file_put_contents(): refused by rule 9104 (test-write-marker) in %s on line %d
bool(false)
bool(false)
int(4)
string(4) "fine"
string(11) "eval benign"

Warning: eval(): eval refused by rule 9101 (test-eval-marker) in %s on line %d
bool(false)

Warning: include(): include of %szarp_test_include_b.inc refused by rule 9103 (test-include-marker) in %s on line %d
bool(false)
call system 9102 blocked
call file_put_contents 9104 blocked
eval eval 9101 blocked
include include 9103 blocked
