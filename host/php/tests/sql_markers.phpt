--TEST--
zarp.markers_file: the file's markers and exempt rows replace the built-in ones
--SKIPIF--
<?php
if (!extension_loaded('pdo_sqlite')) die('skip pdo_sqlite not loaded');
// The library accepts only a markers file owned by root and not writable by others.
if (fileowner(__DIR__ . '/markers.txt') !== 0 || (fileperms(__DIR__ . '/markers.txt') & 022))
    die('skip markers.txt is not owned by root or is writable by others');
?>
--INI--
zarp.markers_file={PWD}/markers.txt
zarp.log_file={PWD}/sql_markers.jsonl
--FILE--
<?php
require __DIR__ . '/zarp_log.inc';
$db = new PDO('sqlite::memory:');
$db->exec('CREATE TABLE t (option_name TEXT, v TEXT)');
$db->exec("INSERT INTO t (option_name, v) VALUES ('a', 'x zarp-SQL-marker')");
$db->exec("INSERT INTO t (option_name, v) VALUES ('b', '<script>')");
$db->exec("INSERT INTO t (option_name, v) VALUES ('zarp_own_1', 'zarp-sql-marker')");
zarp_show_log(__DIR__ . '/sql_markers.jsonl');
?>
--CLEAN--
<?php @unlink(__DIR__ . '/sql_markers.jsonl'); ?>
--EXPECT--
sql PDO::exec - logged
