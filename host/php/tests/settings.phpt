--TEST--
Bad settings are refused with a startup warning and their defaults are used; they cannot change at run time
--FILE--
<?php
// A worker of its own, so that its startup warnings can be read in any order.
$settings = [
    'zarp.mode' => 'refuse',
    'zarp.enabled' => 'maybe',
    'zarp.timing' => '2',
    'zarp.log_file' => 'relative/verdicts.jsonl',
    'zarp.markers_file' => __DIR__ . '/no-such-markers-file',
    'zarp.hooked_functions' => 'system,rm -rf /',
    'zarp.tenant' => '-1',
];
$cmd = [PHP_BINARY, '-n', '-d', 'display_startup_errors=1', '-d', 'display_errors=1',
        '-d', 'extension=' . getenv('ZARP_TEST_EXTENSION')];
foreach ($settings as $name => $value) array_push($cmd, '-d', "$name=$value");
$script = <<<'PHP'
foreach (['zarp.mode', 'zarp.enabled', 'zarp.timing', 'zarp.log_file', 'zarp.hooked_functions',
          'zarp.tenant'] as $name)
    echo $name, '=', ini_get($name), "\n";
var_dump(ini_set('zarp.mode', 'block'), ini_get('zarp.mode'));
PHP;
array_push($cmd, '-r', $script);
$p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
$out = explode("\n", trim(stream_get_contents($pipes[1])));
$err = stream_get_contents($pipes[2]);
proc_close($p);
$warnings = array_filter($out, fn($l) => str_starts_with($l, 'Warning'));
sort($warnings);
echo implode("\n", $warnings), "\n";
echo implode("\n", array_filter($out, fn($l) => $l !== '' && !str_starts_with($l, 'Warning'))), "\n";
// Without a usable log file, worker messages go to PHP's error log, the
// markers file's failure once (not again at the first request).
var_dump(str_contains($err, '"kind":"worker"') && substr_count($err, 'no-such-markers-file') === 1);

// A log file that cannot be opened: the verdict goes to PHP's error log.
$cmd = [PHP_BINARY, '-n', '-d', 'extension=' . getenv('ZARP_TEST_EXTENSION'),
        '-d', 'zarp.log_file=/nonexistent-dir/verdicts.jsonl', '-r', 'system("true zarp-test-" . "shell");'];
$p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
stream_get_contents($pipes[1]);
var_dump(str_contains(stream_get_contents($pipes[2]), '"rule_id":9102'));
proc_close($p);

// zarp.enabled=off: nothing is hooked, block mode or not.
$cmd = [PHP_BINARY, '-n', '-d', 'extension=' . getenv('ZARP_TEST_EXTENSION'), '-d', 'zarp.enabled=off',
        '-d', 'zarp.mode=block', '-r', 'system("echo zarp-test-" . "shell");'];
$p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
echo stream_get_contents($pipes[1]), stream_get_contents($pipes[2]);
proc_close($p);
?>
--EXPECTF--
Warning: PHP Startup: markers file %sno-such-markers-file: %s; using the built-in markers in Unknown on line 0
Warning: PHP Startup: zarp.enabled: value "maybe" refused (expected on or off); using the default in Unknown on line 0
Warning: PHP Startup: zarp.hooked_functions: value "system,rm -rf /" refused (expected function names separated by commas); using the default in Unknown on line 0
Warning: PHP Startup: zarp.log_file: value "relative/verdicts.jsonl" refused (expected an absolute path); using the default in Unknown on line 0
Warning: PHP Startup: zarp.mode: value "refuse" refused (expected log or block); using the default in Unknown on line 0
Warning: PHP Startup: zarp.tenant: value "-1" refused (not a usable tenant id); using the default in Unknown on line 0
Warning: PHP Startup: zarp.timing: value "2" refused (expected on or off); using the default in Unknown on line 0
zarp.mode=log
zarp.enabled=1
zarp.timing=0
zarp.log_file=
zarp.hooked_functions=fopen,file_put_contents,file_get_contents,unlink,rename,move_uploaded_file,system,exec,shell_exec,passthru,proc_open,popen,mail,fsockopen,pfsockopen,stream_socket_client,curl_exec,unserialize,assert
zarp.tenant=
bool(false)
string(3) "log"
bool(true)
bool(true)
zarp-test-shell
