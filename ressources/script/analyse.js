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
  // Each stage's twiddles side by side: those of the stage whose butterflies
  // span 2d sit at d to 2d - 1.
  const wr = new Float64Array(n);
  const wi = new Float64Array(n);
  for (let d = 1; d < n; d *= 2) {
    for (let k = 0; k < d; k++) {
      wr[d + k] = cos[(k * n) / (2 * d)];
      wi[d + k] = sin[(k * n) / (2 * d)];
    }
  }
  t = {
    hann, inverse, cos, sin, wr, wi,
    re: new Float64Array(n), im: new Float64Array(n),  // the complex transform's work arrays
    x: new Float64Array(n),                            // a windowed real signal
    xr: new Float64Array(n / 2), xi: new Float64Array(n / 2),  // its spectrum
  };
  tablesFFT.set(n, t);
  return t;
}

// In place, iterative, radix 2 (n a power of two, at least 4).
function fft(re, im, t) {
  permuter(re, im, t);
  papillons(re, im, t);
}

// The bit-reversed order the butterflies start from.
function permuter(re, im, t) {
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
}

// The radix-2 stages, two per pass over the arrays where they can: each
// element is read and written once for both, which halves the memory traffic.
function papillons(re, im, t) {
  const n = re.length;
  // The first two stages: their twiddles are 1 and -i, no product.
  for (let i = 0; i < n; i += 4) {
    const r0 = re[i] + re[i + 1];
    const i0 = im[i] + im[i + 1];
    const r1 = re[i] - re[i + 1];
    const i1 = im[i] - im[i + 1];
    const r2 = re[i + 2] + re[i + 3];
    const i2 = im[i + 2] + im[i + 3];
    const r3 = re[i + 2] - re[i + 3];
    const i3 = im[i + 2] - im[i + 3];
    re[i] = r0 + r2;
    im[i] = i0 + i2;
    re[i + 2] = r0 - r2;
    im[i + 2] = i0 - i2;
    re[i + 1] = r1 + i3;
    im[i + 1] = i1 - r3;
    re[i + 3] = r1 - i3;
    im[i + 3] = i1 + r3;
  }
  const wr = t.wr;
  const wi = t.wi;
  let demi = 4;
  // The stage of butterflies spanning 2d, then that spanning 4d, whose
  // second twiddle is the first times -i.
  for (; 4 * demi <= n; demi *= 4) {
    const d = demi;
    for (let debut = 0; debut < n; debut += 4 * d) {
      for (let k = 0; k < d; k++) {
        const c1 = wr[d + k];
        const s1 = wi[d + k];
        const c2 = wr[2 * d + k];
        const s2 = wi[2 * d + k];
        const a = debut + k;
        const b = a + d;
        const c = b + d;
        const e = c + d;
        let xr = re[b] * c1 - im[b] * s1;
        let xi = re[b] * s1 + im[b] * c1;
        const ar = re[a] + xr;
        const ai = im[a] + xi;
        const br = re[a] - xr;
        const bi = im[a] - xi;
        xr = re[e] * c1 - im[e] * s1;
        xi = re[e] * s1 + im[e] * c1;
        const cr = re[c] + xr;
        const ci = im[c] + xi;
        const er = re[c] - xr;
        const ei = im[c] - xi;
        xr = cr * c2 - ci * s2;
        xi = cr * s2 + ci * c2;
        re[a] = ar + xr;
        im[a] = ai + xi;
        re[c] = ar - xr;
        im[c] = ai - xi;
        // times (c2 + i s2)(-i) = s2 - i c2
        xr = er * s2 + ei * c2;
        xi = ei * s2 - er * c2;
        re[b] = br + xr;
        im[b] = bi + xi;
        re[e] = br - xr;
        im[e] = bi - xi;
      }
    }
  }
  // An odd number of stages leaves the last one alone.
  if (demi < n) {
    for (let k = 0; k < demi; k++) {
      const c = wr[demi + k];
      const s = wi[demi + k];
      const b = k + demi;
      const xr = re[b] * c - im[b] * s;
      const xi = re[b] * s + im[b] * c;
      re[b] = re[k] - xr;
      im[b] = im[k] - xi;
      re[k] += xr;
      im[k] += xi;
    }
  }
}

function decibels(x) {
  return 20 * Math.log10(x + 1e-9);
}

// The spectrum of the real signal x (n samples, tn the tables of n), bins 0
// to n/2 - 1, into tn.xr and tn.xi. Its even and odd samples go as one complex signal of half
// the size through the transform, and are told apart afterwards, which
// halves the work.
function transformeeReelle(x, tn) {
  const m = tn.xr.length;
  const tm = tablesPour(m);
  const inverse = tm.inverse;
  // Packed straight into the bit-reversed order.
  for (let k = 0; k < m; k++) {
    const j = inverse[k];
    tm.re[j] = x[2 * k];
    tm.im[j] = x[2 * k + 1];
  }
  papillons(tm.re, tm.im, tm);
  for (let k = 0; k < m; k++) {
    const j = k === 0 ? 0 : m - k;
    // The transforms of the even (p) and odd (q) samples at k, then the
    // whole signal's: p + e^(-2πik/n) q.
    const pr = (tm.re[k] + tm.re[j]) / 2;
    const pi = (tm.im[k] - tm.im[j]) / 2;
    const qr = (tm.im[k] + tm.im[j]) / 2;
    const qi = (tm.re[j] - tm.re[k]) / 2;
    const c = tn.cos[k];
    const s = tn.sin[k];
    tn.xr[k] = pr + c * qr - s * qi;
    tn.xi[k] = pi + c * qi + s * qr;
  }
}

// The 40 band levels of a window in dB, -60 to 0. The mean goes first: a
// half-step bias around 128 would put the lowest band at -49 dB on silence.
function bandes(echantillons, frequence) {
  const n = echantillons.length;
  const m = n / 2;
  const tn = tablesPour(n);
  let somme = 0;
  for (let i = 0; i < n; i++) somme += echantillons[i];
  const moyenne = somme / n;
  for (let i = 0; i < n; i++) tn.x[i] = ((echantillons[i] - moyenne) / 128) * tn.hann[i];
  transformeeReelle(tn.x, tn);
  // 4/n: a full-scale sine on a bin reads 0 dB.
  const echelle = 4 / n;
  const amplitudes = tn.re;
  for (let k = 0; k < m; k++) amplitudes[k] = Math.sqrt(tn.xr[k] * tn.xr[k] + tn.xi[k] * tn.xi[k]) * echelle;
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
