// ---- Time and storage --------------------------------------------------------
// The script reaches the clocks, the timers and the browser's storage only
// through these functions: a test drives the browser's clock under them.

// Wall-clock milliseconds: contacts, bounces, arming.
function maintenant() {
  return Date.now();
}

// Monotonic milliseconds: the progress clock, which a clock change must not
// make jump.
function monotone() {
  return performance.now();
}

function plusTard(action, ms) {
  return setTimeout(action, ms);
}

function annuler(minuterie) {
  clearTimeout(minuterie);
}

function chaque(action, ms) {
  return setInterval(action, ms);
}

// A stored text, or null when there is none or the storage cannot be read.
function lireStockage(cle) {
  try {
    return localStorage.getItem(cle);
  } catch {
    return null;
  }
}

// Storage only keeps a setting across reloads: a refused write changes nothing else.
function ecrireStockage(cle, valeur) {
  try {
    localStorage.setItem(cle, valeur);
  } catch {
    // private mode, a full quota: the setting lasts until the next reload
  }
}
