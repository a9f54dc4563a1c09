--TEST--
Block mode: a refused require ends the script with a compile error
--INI--
zarp.mode=block
zarp.log_file={PWD}/require_block.jsonl
--FILE--
<?php
file_put_contents(__DIR__ . '/zarp_test_include_r.inc', '<?php echo "must not run\n";');
echo "before\n";
require_once __DIR__ . '/zarp_test_include_r.inc';
echo "after\n";
?>
--CLEAN--
<?php
@unlink(__DIR__ . '/zarp_test_include_r.inc');
@unlink(__DIR__ . '/require_block.jsonl');
?>
--EXPECTF--
before

Fatal error: require of %szarp_test_include_r.inc refused by rule 9103 (test-include-marker) in %s on line %d
