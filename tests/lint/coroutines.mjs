// Every co_await of src/ stands alone in its statement: its result goes into
// a named local (a declaration or an assignment) or is dropped, and nothing
// else of the statement awaits, tests it or builds a lambda that captures.
// g++ 12 miscompiles the other forms (src/plateforme/lancement.hpp says
// which, and why). And an awaited failure (a coroutine that gives an Echec,
// a Resultat or an Erreur) is never dropped unseen: g++ does not apply
// [[nodiscard]] to a co_await, so a bare `co_await f();` of such an f is
// refused here; it is bound to a named local, dropped with `(void)` and a
// reason. First the checker is tried on forms it must refuse and forms it
// must let through, so that it cannot pass by seeing nothing.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const racine = fileURLToPath(new URL('../..', import.meta.url));

// Comments and the contents of strings and characters blanked out, lengths
// and line ends kept, so that positions still name the right line.
function sansCommentairesNiTextes(source) {
  const blanc = (m) => m.replace(/[^\n]/g, ' ');
  return source.replace(/\/\/[^\n]*|\/\*[\s\S]*?\*\/|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'/g, (m) =>
    m.startsWith('/') ? blanc(m) : m[0] + blanc(m.slice(1, -1)) + m.at(-1),
  );
}

// The statement around position `i`: from the last ; { or } before it to the
// ; that ends it, with a leading "if (…)" or "else" left out when the
// co_await is not inside its condition.
function instruction(texte, i) {
  const debut = Math.max(texte.lastIndexOf(';', i), texte.lastIndexOf('{', i), texte.lastIndexOf('}', i)) + 1;
  const fin = texte.indexOf(';', i) + 1;
  let s = texte.slice(debut, fin).replace(/\s+/g, ' ').trim();
  for (;;) {
    const garde = /^(?:if|while|for|else if)\s*\(/.exec(s);
    if (!garde) break;
    let profondeur = 0;
    let j = garde[0].length - 1;
    for (; j < s.length; j += 1) {
      if (s[j] === '(') profondeur += 1;
      if (s[j] === ')' && (profondeur -= 1) === 0) break;
    }
    if (s.slice(0, j).includes('co_await')) return s;  // awaited in the condition
    s = s.slice(j + 1).trim();
  }
  return s.replace(/^else\s+/, '');
}

const declaration = /^(?:const\s+)?[\w:<>,\s]+?\s+(?:\[[\w\s,]+\]|\w+)\s*=\s*co_await\s+([\s\S]*);$/;
const affectation = /^\w+\s*=\s*co_await\s+([\s\S]*);$/;
const seule = /^co_await\s+([\s\S]*);$/;
const lambda = /\[[&=\w\s,]*\]\s*(?:\(|\{|mutable)/;

// The coroutines that give a failure: their names, from their declarations.
function quiEchouent(texte) {
  return new Set([...texte.matchAll(/awaitable<\s*(?:plateforme::)?(?:Echec|Resultat<[^>]*>|Erreur)\s*>\s+(?:\w+::)*(\w+)\s*\(/g)].map((m) => m[1]));
}

// Why the statement is refused, or nothing.
function faute(s, echouent) {
  const liee = declaration.exec(s) ?? affectation.exec(s);
  const m = liee ?? seule.exec(s);
  if (!m) return 'co_await dans une expression plus grande (condition, ternaire, argument, co_return)';
  if (m[1].includes('co_await')) return 'deux co_await dans une instruction';
  if (/\?[^:]*:/.test(m[1])) return 'co_await dans un ternaire';
  if (lambda.test(m[1])) return 'lambda à captures construite dans l\'expression attendue';
  const appelee = /^(?:\w+(?:->|\.|::))*(\w+)\s*\(/.exec(m[1]);
  if (!liee && appelee && echouent.has(appelee[1])) return `échec de ${appelee[1]} jeté sans le dire`;
  return null;
}

function fautesDe(source, echouent = quiEchouent(sansCommentairesNiTextes(source))) {
  const texte = sansCommentairesNiTextes(source);
  const trouvees = [];
  for (const m of texte.matchAll(/\bco_await\b/g)) {
    const s = instruction(texte, m.index);
    const f = faute(s, echouent);
    if (f) trouvees.push({ ligne: texte.slice(0, m.index).split('\n').length, texte: s.slice(0, 120), raison: f });
  }
  return trouvees;
}

const refusees = [
  'void f() { if (auto e = co_await g()) h(); }',
  'void f() { if (!co_await g()) return; }',
  'void f() { auto x = c ? co_await g() : y; }',
  'void f() { co_return co_await g(); }',
  'void f() { auto r = co_await t.executer([&v] { return v; }); }',
  'void f() { h(co_await asio::this_coro::executor, 1); }',
  'void f() { std::tie(a, b) = co_await g(); }',
  'void f() { asio::steady_timer m(co_await asio::this_coro::executor); }',
  'awaitable<plateforme::Echec> envoyer(int); void f() { co_await Connexion::envoyer(1); }',
  'awaitable<Resultat<int>> lire(); void f() { co_await soi->lire(); }',
];
const admises = [
  'void f() { auto e = co_await g(); if (e) h(); }',
  'void f() { const bool ok = co_await g(a, "(x ? y : z)"); }',
  'void f() { auto [ec, n] = co_await s.async_read(b, sansErreur); }',
  'void f() { plateforme::Echec e = co_await envoyer(std::move(c), ligne); }',
  'void f() { lu = co_await lire(m, e); }',
  'void f() { if (!repondu) co_await e.repondre(500); }',
  'void f() { co_await e.repondreVide(204); // if (co_await x)\n }',
  'void f() { auto rendre = [&p] { return p; }; auto r = co_await t.executer(std::move(rendre)); }',
  'awaitable<Echec> envoyer(int); void f() { Echec e = co_await envoyer(1); (void)e; }',
  'awaitable<void> repondre(int); void f() { co_await e.repondre(1); }',
];
let erreurs = 0;
for (const s of refusees) {
  if (fautesDe(s).length === 0) {
    console.error(`le contrôle laisse passer : ${s}`);
    erreurs += 1;
  }
}
for (const s of admises) {
  for (const f of fautesDe(s)) {
    console.error(`le contrôle refuse à tort : ${s} (${f.raison})`);
    erreurs += 1;
  }
}

function* sources(dossier) {
  for (const e of readdirSync(dossier, { withFileTypes: true })) {
    const chemin = join(dossier, e.name);
    if (e.isDirectory()) yield* sources(chemin);
    else if (/\.(?:cpp|hpp)$/.test(e.name)) yield chemin;
  }
}

const textes = [...sources(join(racine, 'src'))].map((chemin) => [chemin, readFileSync(chemin, 'utf8')]);
const echouent = quiEchouent(textes.map(([, source]) => sansCommentairesNiTextes(source)).join('\n'));
if (!echouent.has('envoyer')) {
  console.error('les coroutines qui échouent ne sont plus trouvées (Connexion::envoyer en est une)');
  erreurs += 1;
}
let fichiers = 0;
let attentes = 0;
for (const [chemin, source] of textes) {
  fichiers += 1;
  attentes += (sansCommentairesNiTextes(source).match(/\bco_await\b/g) ?? []).length;
  for (const f of fautesDe(source, echouent)) {
    console.error(`${relative(racine, chemin)}:${f.ligne}: ${f.raison} : ${f.texte}`);
    erreurs += 1;
  }
}
console.log(`${fichiers} fichiers, ${attentes} co_await, ${erreurs} faute(s)`);
process.exit(erreurs === 0 && attentes > 0 ? 0 : 1);
