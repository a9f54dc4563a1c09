<?php
// Prints the lines of the extension's JSON log from line FROM on (1 is the
// first), one short summary each, and exits with 1 when a line is not a JSON
// object. With SCRIPT, only the lines whose script ends with it.
// Usage: php verdicts.php LOG FROM [SCRIPT]
[$self, $log, $from] = $argv + [null, null, 1];
$script = $argv[3] ?? null;
$bad = 0;
$lines = is_file($log) ? file($log, FILE_IGNORE_NEW_LINES) : [];
$short = fn($text) => strlen($text) > 160 ? substr($text, 0, 160) . '...' : $text;
foreach (array_slice($lines, max(0, (int)$from - 1)) as $line) {
  $v = json_decode($line, true);
  if (!is_array($v)) {
    fwrite(STDERR, "not a JSON object: $line\n");
    $bad = 1;
    continue;
  }
  if ($script !== null && !str_ends_with((string)($v['script'] ?? ''), $script)) continue;
  $out = '  ' . ($v['kind'] ?? '?');
  if (isset($v['function'])) $out .= ' ' . $v['function'];
  if (isset($v['rule_id'])) $out .= ' rule ' . $v['rule_id'] . (isset($v['rule']) ? ' (' . $v['rule'] . ')' : '');
  if (isset($v['recognizer'])) $out .= ' [' . $v['recognizer'] . ']';
  if (isset($v['action'])) $out .= ' ' . $v['action'];
  if (isset($v['message'])) $out .= ': ' . $v['message'];
  $out .= ' in ' . ($v['script'] ?? '?');
  if (isset($v['sql'])) $out .= "\n      sql: " . $short($v['sql']);
  elseif (isset($v['subject'])) $out .= "\n      subject: " . $short($v['subject']);
  echo $out, "\n";
}
exit($bad);
