// Character-by-character Traditional/Simplified conversion. `create(data)`
// takes the two one-to-one maps generated at build time from OpenCC's
// character tables: each string is a run of (from, to) code-point pairs.
function build(pairs) {
  const map = new Map();
  const cps = Array.from(pairs || "");
  for (let i = 0; i + 1 < cps.length; i += 2) map.set(cps[i], cps[i + 1]);
  return map;
}

export function create(data) {
  let t2s = null;
  let s2t = null;
  const convert = (map, text) => {
    let out = "";
    for (const ch of String(text)) {
      const to = map.get(ch);
      out += to === undefined ? ch : to;
    }
    return out;
  };
  return Object.freeze({
    tradToSimp(text) {
      t2s = t2s || build(data.t2s);
      return convert(t2s, text);
    },
    simpToTrad(text) {
      s2t = s2t || build(data.s2t);
      return convert(s2t, text);
    },
    sizes() {
      t2s = t2s || build(data.t2s);
      s2t = s2t || build(data.s2t);
      return { t2s: t2s.size, s2t: s2t.size };
    },
  });
}
