// The linter over the page's script: its files one by one, and the text the
// build joins from them (its path is the argument), checked under the name
// eslint.config.js gives it wherever the build tree is; and over the tests'
// and benches' JavaScript.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';

const racine = fileURLToPath(new URL('../..', import.meta.url));
const [joint] = process.argv.slice(2);
if (joint === undefined) {
  console.error('usage : node tests/lint/script.mjs <build>/src/genere/page/script.js');
  process.exit(2);
}

const eslint = new ESLint({ cwd: racine, errorOnUnmatchedPattern: true });
const resultats = [
  ...(await eslint.lintFiles(['ressources/script/*.js', 'tests/**/*.mjs', 'bench/*.mjs', 'demo/*.mjs', 'eslint.config.js'])),
  ...(await eslint.lintText(readFileSync(joint, 'utf8'), { filePath: `${racine}genere/page/script.js` })),
];
const texte = (await eslint.loadFormatter('stylish')).format(resultats);
if (texte !== '') console.log(texte);
// A warning counts: an ignored file or a file no configuration matches is one.
const fautes = resultats.reduce((n, r) => n + r.errorCount + r.warningCount, 0);
console.log(`${resultats.length} textes, ${fautes} faute(s)`);
process.exit(fautes === 0 && resultats.length > 1 ? 0 : 1);
