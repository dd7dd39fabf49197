// ---- The music's analysis: the bands of a window, its level, the needle ------
// A window is 2048 or 4096 unsigned 8-bit samples (128 is silence) at the
// relay's rate.

const BANDES = 40;
const F_MIN = 40;
const F_MAX = 16000;
const PLANCHER = -60;
const TAU_VU = 0.3 / Math.log(100);  // the needle reaches 99 % of a step in 300 ms

// 41 edges on a logarithmic scale; band b runs from edge b to edge b + 1
// (1 kHz falls in band 21).
const BORDS = Array.from({ length: BANDES + 1 }, (_, k) => F_MIN * (F_MAX / F_MIN) ** (k / BANDES));

// Per window size: the Hann window, the bit-reversal permutation, the
// twiddles and the work arrays, made once.
const tablesFFT = new Map();

function tablesPour(n) {
  let t = tablesFFT.get(n);
  if (t !== undefined) return t;
  const hann = new Float64Array(n);
  for (let i = 0; i < n; i++) hann[i] = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
  const bits = Math.round(Math.log2(n));
  const inverse = new Uint32Array(n);
  for (let i = 0; i < n; i++) {
    let r = 0;
    for (let b = 0, x = i; b < bits; b++, x >>= 1) r = (r << 1) | (x & 1);
    inverse[i] = r;
  }
  const cos = new Float64Array(n / 2);
  const sin = new Float64Array(n / 2);
  for (let k = 0; k < n / 2; k++) {
    cos[k] = Math.cos((2 * Math.PI * k) / n);
    sin[k] = -Math.sin((2 * Math.PI * k) / n);
  }
  t = { hann, inverse, cos, sin, re: new Float64Array(n), im: new Float64Array(n) };
  tablesFFT.set(n, t);
  return t;
}

// In place, iterative, radix 2 (n a power of two).
function fft(re, im, t) {
  const n = re.length;
  for (let i = 0; i < n; i++) {
    const j = t.inverse[i];
    if (j > i) {
      const r = re[i];
      re[i] = re[j];
      re[j] = r;
      const m = im[i];
      im[i] = im[j];
      im[j] = m;
    }
  }
  for (let taille = 2; taille <= n; taille *= 2) {
    const demi = taille / 2;
    const pas = n / taille;
    for (let debut = 0; debut < n; debut += taille) {
      for (let k = 0; k < demi; k++) {
        const c = t.cos[k * pas];
        const s = t.sin[k * pas];
        const a = debut + k;
        const b = a + demi;
        const xr = re[b] * c - im[b] * s;
        const xi = re[b] * s + im[b] * c;
        re[b] = re[a] - xr;
        im[b] = im[a] - xi;
        re[a] += xr;
        im[a] += xi;
      }
    }
  }
}

function decibels(x) {
  return 20 * Math.log10(x + 1e-9);
}

// The 40 band levels of a window in dB, -60 to 0. The mean goes first: a
// half-step bias around 128 would put the lowest band at -49 dB on silence.
// The window is real: its even and odd samples go as one complex signal of
// half the size through the transform, and are told apart afterwards, which
// halves the work.
function bandes(echantillons, frequence) {
  const n = echantillons.length;
  const m = n / 2;
  const tn = tablesPour(n);
  const tm = tablesPour(m);
  let somme = 0;
  for (let i = 0; i < n; i++) somme += echantillons[i];
  const moyenne = somme / n;
  for (let k = 0; k < m; k++) {
    tm.re[k] = ((echantillons[2 * k] - moyenne) / 128) * tn.hann[2 * k];
    tm.im[k] = ((echantillons[2 * k + 1] - moyenne) / 128) * tn.hann[2 * k + 1];
  }
  fft(tm.re, tm.im, tm);
  // 4/n: a full-scale sine on a bin reads 0 dB.
  const echelle = 4 / n;
  const amplitudes = tn.re;
  for (let k = 0; k < m; k++) {
    const j = (m - k) % m;
    // The transforms of the even (p) and odd (q) samples at k, then the
    // whole window's: p + e^(-2πik/n) q.
    const pr = (tm.re[k] + tm.re[j]) / 2;
    const pi = (tm.im[k] - tm.im[j]) / 2;
    const qr = (tm.im[k] + tm.im[j]) / 2;
    const qi = (tm.re[j] - tm.re[k]) / 2;
    const c = tn.cos[k];
    const s = tn.sin[k];
    const xr = pr + c * qr - s * qi;
    const xi = pi + c * qi + s * qr;
    amplitudes[k] = Math.sqrt(xr * xr + xi * xi) * echelle;
  }
  const niveaux = new Float64Array(BANDES);
  for (let b = 0; b < BANDES; b++) {
    const premier = Math.floor((BORDS[b] * n) / frequence);
    const dernier = Math.min(Math.max(premier, Math.ceil((BORDS[b + 1] * n) / frequence) - 1), m - 1);
    let plus = 0;
    for (let k = premier; k <= dernier; k++) if (amplitudes[k] > plus) plus = amplitudes[k];
    niveaux[b] = Math.min(0, Math.max(PLANCHER, decibels(plus)));
  }
  return niveaux;
}

// The RMS and the peak of a window, linear (1 is full scale).
function mesure(echantillons) {
  const n = echantillons.length;
  let somme = 0;
  for (let i = 0; i < n; i++) somme += echantillons[i];
  const moyenne = somme / n;
  let carres = 0;
  let crete = 0;
  for (let i = 0; i < n; i++) {
    const x = (echantillons[i] - moyenne) / 128;
    carres += x * x;
    if (Math.abs(x) > crete) crete = Math.abs(x);
  }
  return { rms: Math.sqrt(carres / n), crete };
}

// The needle's first-order response: y moves toward x over dt seconds.
function amortir(y, x, dt) {
  return y + (x - y) * (1 - Math.exp(-dt / TAU_VU));
}
