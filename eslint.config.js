// The page's script, file by file and as the build joins it, and the
// JavaScript of the tests and benches. Each of the page's files is a
// piece of one strict scope: alone, it uses what the others declare, and what
// it declares at its top is used by the others; undeclared and unused names
// are found in the joined text, which the build writes out.
import globals from 'globals';

const regles = {
  'no-undef': 'error',
  'no-redeclare': 'error',
  'no-unused-vars': ['error', { args: 'after-used', caughtErrors: 'none' }],
  'prefer-const': 'error',
  eqeqeq: 'error',
  'no-shadow-restricted-names': 'error',
  'no-dupe-keys': 'error',
  'no-unreachable': 'error',
};

export default [
  { ignores: ['build*/**', 'node_modules/**'] },
  {
    files: ['ressources/script/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'script', globals: { ...globals.browser } },
    rules: { ...regles, 'no-undef': 'off', 'no-unused-vars': ['error', { vars: 'local', args: 'after-used', caughtErrors: 'none' }] },
  },
  {
    files: ['**/genere/page/script.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'script', globals: { ...globals.browser } },
    // Nothing of it may leak to the window but what it puts there by name.
    rules: { ...regles, 'no-implicit-globals': 'error' },
  },
  {
    // The tests, benches and tools under Node; what they give page.evaluate
    // runs in the page, and reaches the script through its one object.
    files: ['**/*.mjs', 'eslint.config.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.node, ...globals.browser, tabloire: 'readonly' },
    },
    rules: { ...regles, 'no-unused-vars': ['error', { caughtErrors: 'none', ignoreRestSiblings: true }] },
  },
];
