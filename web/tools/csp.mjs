// The Content-Security-Policy of a built page: its inline scripts and styles
// are allowed by their SHA-256 hashes, taken from the page as built, so the
// policy follows every change of the page and allows nothing else inline.
// Inline event handlers and javascript: URLs are refused outright: the
// policy would block them in the browser, so the build fails instead.
import { createHash } from 'node:crypto';

const hash = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;

// The few character references an attribute value of ours may use.
function attributeText(value) {
  return value
    .replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&');
}

// { scripts, styles, styleAttributes }: the hash sources of the page's
// inline script elements, style elements and style attributes, each once.
export function inlineHashes(name, html) {
  const scripts = new Set();
  const styles = new Set();
  const styleAttributes = new Set();
  // Comments, scripts and styles in the order they stand, as the browser
  // reads them: a script's text may hold anything that looks like a tag or
  // a comment, and a comment may hold what looks like a script.
  const raw = /<!--[\s\S]*?-->|<script\b([^>]*)>([\s\S]*?)<\/script\s*>|<style\b([^>]*)>([\s\S]*?)<\/style\s*>/gi;
  for (const m of html.matchAll(raw)) {
    if (m[2] !== undefined) {
      if (/\ssrc\s*=/i.test(` ${m[1]}`)) {
        if (m[2].trim() !== '') throw new Error(`${name}: a script element has both src and a body`);
        continue;
      }
      scripts.add(hash(m[2]));
    } else if (m[4] !== undefined) {
      styles.add(hash(m[4]));
    }
  }
  // The markup alone: the tags of scripts and styles stay, their text and
  // the comments go.
  const markup = html.replace(raw, (whole, scriptHead, scriptBody, styleHead) => {
    if (scriptBody !== undefined) return `<script${scriptHead}></script>`;
    if (styleHead !== undefined) return `<style${styleHead}></style>`;
    return '';
  });
  for (const tag of markup.matchAll(/<[a-zA-Z][^>]*>/g)) {
    for (const a of tag[0].matchAll(/\s([^\s"'>\/=]+)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+))/g)) {
      const attr = a[1].toLowerCase();
      const value = attributeText(a[2] ?? a[3] ?? a[4] ?? '');
      if (attr.startsWith('on')) throw new Error(`${name}: inline event handler ${attr}= (use addEventListener)`);
      if (/^\s*javascript:/i.test(value)) throw new Error(`${name}: a javascript: URL in ${attr}=`);
      if (attr === 'style') styleAttributes.add(hash(value));
    }
  }
  return { scripts: [...scripts], styles: [...styles], styleAttributes: [...styleAttributes] };
}

// The style-src sources for the hashes: style attributes need
// 'unsafe-hashes' to be matched by hash at all.
export function styleSources({ styles, styleAttributes }) {
  return styleAttributes.length ? [...styles, "'unsafe-hashes'", ...styleAttributes] : styles;
}

// One policy text from [directive, ...sources] pairs; a directive with no
// source gets 'none'.
export function policyText(directives) {
  return directives.map(([d, ...sources]) => [d, ...(sources.length ? sources : ["'none'"])].join(' ')).join('; ');
}
