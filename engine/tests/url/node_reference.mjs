// Reads one JSON string per line from the file named by the first argument and
// prints one JSON line per input with what Node's built-in URL class makes of it.
import { readFileSync } from 'node:fs';

const lines = readFileSync(process.argv[2], 'utf8').split('\n');
if (lines.at(-1) === '') lines.pop();

const out = [];
for (const line of lines) {
  let url;
  try {
    url = new URL(JSON.parse(line));
  } catch {
    out.push(JSON.stringify({ ok: false }));
    continue;
  }
  // `search` and `hash` are "" both when the part is absent and when it is
  // empty; only the href tells them apart. The first "#" always starts the
  // fragment, and a "?" before it always starts the query.
  const hash = url.href.indexOf('#');
  const beforeFragment = hash < 0 ? url.href : url.href.slice(0, hash);
  out.push(JSON.stringify({
    ok: true,
    scheme: url.protocol.slice(0, -1),
    username: url.username,
    password: url.password,
    host: url.hostname,
    port: url.port,
    path: url.pathname,
    query: beforeFragment.includes('?'),
    fragment: hash >= 0,
    href: url.href,
  }));
}
process.stdout.write(out.join('\n') + '\n');
