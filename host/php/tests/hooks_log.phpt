--TEST--
Log mode: internal functions, include and eval run and each verdict is one JSON line
--INI--
zarp.mode=log
zarp.log_file={PWD}/hooks_log.jsonl
--FILE--
<?php
require __DIR__ . '/zarp_log.inc';
$log = __DIR__ . '/hooks_log.jsonl';

system('echo benign');
system('echo zarp-test-shell');
// The rule looks at every parameter: a marker in the second one counts too.
exec('echo quiet', $out);
exec('true zarp-test-shell', $out, $code);
echo "exec code $code\n";
// proc_open's command list is stored as its command line.
$p = proc_open(['echo', 'zarp-test-shell'], [1 => ['pipe', 'w']], $pipes);
echo stream_get_contents($pipes[1]);
proc_close($p);
file_put_contents(__DIR__ . '/hooks_log.data', 'zarp-test-payload');
echo file_get_contents(__DIR__ . '/hooks_log.data'), "\n";

eval('echo "eval benign\n";');
eval('echo "eval ran\n"; // zarp_test_eval_marker');
file_put_contents(__DIR__ . '/zarp_test_include.inc', '<?php echo "included\n";');
var_dump(include __DIR__ . '/zarp_test_include.inc');

// Arbitrary bytes in a parameter are escaped: the line stays JSON and keeps them.
proc_close(proc_open(['true', 'zarp-test-shell', "\xff\x01\"\\"], [], $pipes));

zarp_show_log($log);
$last = array_slice(zarp_log_entries($log), -1)[0];
var_dump($last['subject'] === "true zarp-test-shell \u{ff}\x01\"\\");
var_dump($last['script'] === __FILE__, $last['recognizer'], $last['rule']);
?>
--CLEAN--
<?php
@unlink(__DIR__ . '/hooks_log.jsonl');
@unlink(__DIR__ . '/hooks_log.data');
@unlink(__DIR__ . '/zarp_test_include.inc');
?>
--EXPECT--
benign
zarp-test-shell
exec code 0
zarp-test-shell
zarp-test-payload
eval benign
eval ran
included
int(1)
call system 9102 logged
call exec 9102 logged
call proc_open 9102 logged
call file_put_contents 9104 logged
eval eval 9101 logged
include include 9103 logged
call proc_open 9102 logged
bool(true)
bool(true)
string(17) "Common recognizer"
string(17) "test-shell-marker"
