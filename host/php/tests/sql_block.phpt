--TEST--
Block mode: a PDO write with a marker is not sent and the call returns false
--SKIPIF--
<?php if (!extension_loaded('pdo_sqlite')) die('skip pdo_sqlite not loaded'); ?>
--INI--
zarp.mode=block
zarp.log_file={PWD}/sql_block.jsonl
--FILE--
<?php
require __DIR__ . '/zarp_log.inc';
$db = new PDO('sqlite::memory:');
$db->exec('CREATE TABLE t (v TEXT)');
var_dump($db->exec("INSERT INTO t VALUES ('plain')"));
var_dump($db->exec("INSERT INTO t VALUES ('<script>x</script>')"));
var_dump($db->query("INSERT INTO t VALUES ('base64_decode(\"x\")')"));
var_dump($db->prepare("UPDATE t SET v = '<iframe>'"));
var_dump($db->query("SELECT v FROM t WHERE v <> '<script>'")->fetchAll(PDO::FETCH_COLUMN));
// A subclass's inherited methods are guarded too.
class SitePDO extends PDO {}
$site = new SitePDO('sqlite::memory:');
var_dump($site->exec("CREATE TABLE u (v TEXT)"), $site->exec("INSERT INTO u VALUES ('<script>')"));
// A Stringable statement is checked as the text the function sends.
class Statement { function __toString(): string { return "INSERT INTO u VALUES ('<script>')"; } }
var_dump($site->exec(new Statement), $site->query('SELECT count(*) FROM u')->fetchColumn());
zarp_show_log(__DIR__ . '/sql_block.jsonl');
?>
--CLEAN--
<?php @unlink(__DIR__ . '/sql_block.jsonl'); ?>
--EXPECTF--
int(1)

Warning: PDO::exec(): SQL write refused: dangerous marker at byte 23 in %s on line %d
bool(false)

Warning: PDO::query(): SQL write refused: dangerous marker at byte 23 in %s on line %d
bool(false)

Warning: PDO::prepare(): SQL write refused: dangerous marker at byte 18 in %s on line %d
bool(false)
array(1) {
  [0]=>
  string(5) "plain"
}

Warning: PDO::exec(): SQL write refused: dangerous marker at byte 23 in %s on line %d
int(0)
bool(false)

Warning: PDO::exec(): SQL write refused: dangerous marker at byte 23 in %s on line %d
bool(false)
int(0)
sql PDO::exec - blocked
sql PDO::query - blocked
sql PDO::prepare - blocked
sql PDO::exec - blocked
sql PDO::exec - blocked
