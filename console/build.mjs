// Bundles the page into dist/: the script with its libraries, the page and its style, and a copy of
// the agent's built-in app catalogue for deployments whose config.json names no catalogueUrl.
// config.json is not built: each deployment writes its own beside index.html.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(here, 'dist');
rmSync(dist, { recursive: true, force: true });
mkdirSync(dist, { recursive: true });

await build({
  entryPoints: [path.join(here, 'src', 'main.js')],
  bundle: true,
  minify: true,
  sourcemap: true,
  format: 'esm',
  target: ['es2020'],
  outfile: path.join(dist, 'app.js'),
  logLevel: 'warning',
});
for (const name of ['index.html', 'style.css']) copyFileSync(path.join(here, name), path.join(dist, name));
copyFileSync(path.join(here, '..', 'src', 'resources', 'known-apps.json'), path.join(dist, 'known-apps.json'));
console.log(`console built in ${path.relative(process.cwd(), dist) || dist}`);
