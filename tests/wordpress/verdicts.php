<?php
// Prints the verdict lines of the extension's JSON log from line FROM on (1 is
// the first), one short summary a line, and exits with 1 when a line is not
// valid JSON. With SCRIPT, only the verdicts whose script ends with it.
// Usage: php verdicts.php LOG FROM [SCRIPT]
[$self, $log, $from] = $argv + [null, null, 1];
$script = $argv[3] ?? null;
$bad = 0;
$lines = is_file($log) ? file($log, FILE_IGNORE_NEW_LINES) : [];
foreach (array_slice($lines, max(0, (int)$from - 1)) as $line) {
  if ($line === '') continue;
  $v = json_decode($line, true);
  if (!is_array($v)) {
    fwrite(STDERR, "not a JSON object: $line\n");
    $bad = 1;
    continue;
  }
  if ($script !== null && !str_ends_with((string)($v['script'] ?? ''), $script)) continue;
  $what = $v['function'] ?? (isset($v['sql']) ? 'SQL ' . substr((string)$v['sql'], 0, 120) : '?');
  $parts = [];
  foreach ($v as $k => $x) {
    if (in_array($k, ['time', 'timestamp', 'pid', 'function', 'sql'], true)) continue;
    $parts[] = $k . '=' . (is_scalar($x) ? (string)$x : json_encode($x));
  }
  echo "  $what: ", implode(' ', $parts), "\n";
}
exit($bad);
