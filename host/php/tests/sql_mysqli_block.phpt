--TEST--
Block mode: mysqli queries are guarded before they reach the connection
--SKIPIF--
<?php if (!extension_loaded('mysqli')) die('skip mysqli not loaded'); ?>
--INI--
zarp.mode=block
zarp.log_file={PWD}/sql_mysqli_block.jsonl
--FILE--
<?php
require __DIR__ . '/zarp_log.inc';
// Never connected: a statement that gets through reaches mysqli and fails there.
$m = mysqli_init();
var_dump(mysqli_query($m, "INSERT INTO wp_options VALUES ('a', '<script>')"));
var_dump($m->query("UPDATE wp_posts SET post_content = '<iframe src=x>'"));
var_dump(mysqli_real_query($m, "REPLACE INTO t VALUES ('eval(\$x)')"));
try {
    mysqli_query($m, "INSERT INTO t VALUES ('plain')");
} catch (Error $e) {
    echo "reached mysqli: ", get_class($e), "\n";
}
zarp_show_log(__DIR__ . '/sql_mysqli_block.jsonl');
?>
--CLEAN--
<?php @unlink(__DIR__ . '/sql_mysqli_block.jsonl'); ?>
--EXPECTF--
Warning: mysqli_query(): SQL write refused: dangerous marker at byte %d in %s on line %d
bool(false)

Warning: mysqli::query(): SQL write refused: dangerous marker at byte %d in %s on line %d
bool(false)

Warning: mysqli_real_query(): SQL write refused: dangerous marker at byte %d in %s on line %d
bool(false)
reached mysqli: Error
sql mysqli_query - blocked
sql mysqli::query - blocked
sql mysqli_real_query - blocked
