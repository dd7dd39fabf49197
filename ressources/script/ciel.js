// ---- The sky at rest -------------------------------------------------------------
// Any running CSS animation makes the browser compose frames without end
// (60 a second, in software on the panel's computer), whatever little it
// moves. The slow layers of the weather card are held instead and moved on a
// few times a second: a cloud crossing 800 px in 90 s or more (8.9 px a step
// at one step a second), a disc breathing 7 % in 8 s, snow drifting 11 px a
// second look as continuous from across the workshop. Each step is a frame
// of the whole screen, and Firefox without a GPU draws every frame whole
// (18 ms of the projects page): the clouds and the disc take one a second.
// The flash is held too and runs only around its two flashes. The rain,
// fast, keeps running. A held animation keeps its time (the card's phase
// included): it is set from the page's clock, so the sky is where it would
// have been, as after a reload.

const PAS_ANIMATION = { derive: 1000, respire: 1000, 'chute-neige': 125, eclair: 500 };
// The flash runs live from a little before its first flash to a little past its second.
const ECLAIR_DEBUT = 0.030;
const ECLAIR_FIN = 0.058;

const tenues = new Map();  // animation → { base, pas, prochain, vif }
// The one timer that moves them on, at the finest step among the layers
// held: a clear sky ticks once a second, snow 8 times, a card with none not at all.
const suiviCiel = { minuterie: null, pas: 0 };

// Holds the weather card's running slow animations: at start and after each
// merge, which may have brought new layers.
function tenirCiel() {
  // (Unquoted: the page is searched for the card's own markup.)
  const carte = document.querySelector('[data-zone=meteo]');
  if (carte === null || typeof carte.getAnimations !== 'function') return;
  for (const a of carte.getAnimations({ subtree: true })) {
    const pas = PAS_ANIMATION[a.animationName];
    if (pas === undefined || tenues.has(a) || a.playState !== 'running') continue;
    a.pause();
    tenues.set(a, { base: a.currentTime - monotone(), pas, prochain: 0, vif: false });
  }
  reglerSuivi();
}

function reglerSuivi() {
  let pas = 0;
  for (const tenue of tenues.values()) pas = pas === 0 ? tenue.pas : Math.min(pas, tenue.pas);
  if (pas === suiviCiel.pas) return;
  if (suiviCiel.minuterie !== null) annuler(suiviCiel.minuterie);
  suiviCiel.minuterie = pas === 0 ? null : chaque(avancerCiel, pas);
  suiviCiel.pas = pas;
}

function avancerCiel() {
  const t = monotone();
  let oublie = false;
  for (const [a, tenue] of tenues) {
    if (a.playState === 'idle') {  // its layer was replaced or removed
      tenues.delete(a);
      oublie = true;
      continue;
    }
    // Half a tick early is due: a timer a little ahead must not skip a step.
    if (tenue.vif || t + suiviCiel.pas / 2 < tenue.prochain) continue;
    tenue.prochain = t + tenue.pas;
    a.currentTime = tenue.base + t;
    if (a.animationName === 'eclair') preparerEclair(a, tenue, t);
  }
  if (oublie) reglerSuivi();
}

// Within the coming step, the flash's window: it runs live through it.
function preparerEclair(a, tenue, t) {
  const timing = a.effect.getComputedTiming();
  const cycle = timing.duration;
  const dans = (((tenue.base + t - timing.delay) % cycle) + cycle) % cycle;
  const attente = ECLAIR_DEBUT * cycle - dans;
  if (attente < 0 || attente >= tenue.pas) return;
  tenue.vif = true;
  plusTard(() => {
    a.currentTime = tenue.base + monotone();
    a.play();
    plusTard(() => {
      a.pause();
      tenue.vif = false;
    }, (ECLAIR_FIN - ECLAIR_DEBUT) * cycle);
  }, attente);
}
