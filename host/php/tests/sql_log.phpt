--TEST--
Log mode: PDO writes with a marker are logged with their capture window and still run
--SKIPIF--
<?php if (!extension_loaded('pdo_sqlite')) die('skip pdo_sqlite not loaded'); ?>
--INI--
zarp.mode=log
zarp.log_file={PWD}/sql_log.jsonl
--FILE--
<?php
require __DIR__ . '/zarp_log.inc';
$log = __DIR__ . '/sql_log.jsonl';
$db = new PDO('sqlite::memory:');
$db->exec('CREATE TABLE wp_options (option_name TEXT, option_value TEXT)');

$db->exec("INSERT INTO wp_options (option_name, option_value) VALUES ('siteurl', 'https://example.org')");
$db->exec("INSERT INTO wp_options (option_name, option_value) VALUES ('blogdescription', 'hi <script>alert(1)</script>')");
// Reads are not searched; the package's own option rows are exempt.
$db->query("SELECT '<script>' AS x")->fetchAll();
$db->exec("INSERT INTO wp_options (option_name, option_value) VALUES ('_transient_tessary_security_rules_1', '<script>')");
$st = $db->prepare("UPDATE wp_options SET option_value = '<iframe src=x>' WHERE option_name = ?");
$st->execute(['siteurl']);
$db->query("\n  INSERT INTO wp_options VALUES ('x', 'eval(1)')");

echo $db->query('SELECT COUNT(*) FROM wp_options')->fetchColumn(), " rows\n";
echo $db->query("SELECT option_value FROM wp_options WHERE option_name = 'siteurl'")->fetchColumn(), "\n";
zarp_show_log($log);
foreach (zarp_log_entries($log) as $e)
    printf("%s at %d+%d, window from %d: %s\n", $e['recognizer'], $e['marker_offset'],
           $e['marker_length'], $e['window_start'], $e['sql']);
?>
--CLEAN--
<?php @unlink(__DIR__ . '/sql_log.jsonl'); ?>
--EXPECT--
4 rows
<iframe src=x>
sql PDO::exec - logged
sql PDO::prepare - logged
sql PDO::query - logged
write guard at 82+7, window from 0: INSERT INTO wp_options (option_name, option_value) VALUES ('blogdescription', 'hi <script>alert(1)</script>')
write guard at 38+7, window from 0: UPDATE wp_options SET option_value = '<iframe src=x>' WHERE option_name = ?
write guard at 40+5, window from 0: 
  INSERT INTO wp_options VALUES ('x', 'eval(1)')
