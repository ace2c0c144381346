(() => {
  // Rows and field values of a recipe: {rows: [{<field name>: text or null, ...}]}, one
  // object per element that the row selector matches, in document order.
  //
  // - A field's element is the first match of its selector inside the row; the empty
  //   (or blank) selector is the row itself, and one that starts with ">" is read from
  //   the row (":scope > ..."). No element, or no such attribute, gives null.
  // - Text (attr null): the element's text nodes in order, without script, style,
  //   template and the like, without elements marked hidden (the hidden attribute) and
  //   without screen-reader-only text (classes such as blind, sr-only, screen_out); a
  //   line break, and the edges of elements that are not inline text markup (div, p,
  //   li, td, ...), count as a blank, while inline markup (a, b, span, em, ...) joins
  //   its neighbours as written, so that a highlighted word stays one word; every run
  //   of white space is collapsed to one blank and the text is trimmed. innerText is
  //   avoided: it depends on layout and is slow.
  // - Attributes: the value as written, except for link attributes (href, src, and the
  //   lazy-loading and link data attributes such as data-src, data-original, data-url,
  //   data-href), which are made absolute against the document's base URL; a value that
  //   is blank, starts with "#", or is not an address (javascript:, mailto:, ...) stays
  //   as written, and so does one that cannot be resolved.
  // - Rows in which every field is null or blank are left out (such as table header
  //   rows matched by a plain "tr").
  // - Bounds, so that no page can make the result grow without end: a value keeps its
  //   first MAX_CHARS code points (a character outside the BMP is never split), at most
  //   MAX_ROWS rows come back, and rows are taken while their values together stay within
  //   MAX_PAGE_CHARS UTF-16 units (never fewer than their code points).
  // - An invalid row or field selector is a broken recipe: the script throws an Error
  //   naming the selector, so that the collection fails instead of quietly giving
  //   nothing. The selectors are checked before any row is read, so this does not
  //   depend on what the page holds.
  'use strict';
  // The same bounds as EXTRACT_MAX_ROWS, EXTRACT_MAX_CHARS and EXTRACT_MAX_PAGE_CHARS in
  // core/analyzer.hpp (a test compares them); written here so that the script needs
  // nothing but its recipe.
  const MAX_ROWS = 5000;
  const MAX_CHARS = 10000;
  const MAX_PAGE_CHARS = 2000000;
  const RECIPE = __RECIPE__;

  const SKIP = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'IFRAME', 'OBJECT', 'SVG',
    'CANVAS', 'HEAD', 'TITLE', 'META', 'LINK']);
  const SR_ONLY = /(^|\s)(blind|sr-only|screen_out|screen-out|visually-hidden|visuallyhidden|a11y-hidden|ir_pm|hide-text)(\s|$)/;
  const INLINE = new Set(['A', 'ABBR', 'B', 'BDI', 'BDO', 'BIG', 'CITE', 'CODE', 'DATA', 'DEL',
    'DFN', 'EM', 'FONT', 'I', 'IMG', 'INS', 'KBD', 'LABEL', 'MARK', 'NOBR', 'Q', 'RP', 'RT',
    'RUBY', 'S', 'SAMP', 'SMALL', 'SPAN', 'STRIKE', 'STRONG', 'SUB', 'SUP', 'TIME', 'TT', 'U',
    'VAR', 'WBR']);
  const URL_ATTRS = new Set(['href', 'src', 'data-src', 'data-original', 'data-lazy-src',
    'data-lazy', 'data-url', 'data-href', 'data-link', 'poster', 'action', 'cite']);
  // Blank: only white space, including the separator controls U+001C to U+001F and U+0085.
  const BLANK = /^[\s\u001c-\u001f\u0085]*$/;
  const NOT_ADDRESS = /^(#|[a-z][a-z0-9+.-]*:(?!\/\/))/i;

  function checkSelector(sel, what) {
    try {
      document.createDocumentFragment().querySelector(sel);
    } catch (e) {
      throw new Error(what + ' is not a valid CSS selector: "' + sel + '"');
    }
  }

  function textOf(el) {
    const parts = [];
    const walk = (node) => {
      for (let n = node.firstChild; n; n = n.nextSibling) {
        if (n.nodeType === 3 || n.nodeType === 4) {
          parts.push(n.data);
        } else if (n.nodeType === 1) {
          const tag = n.tagName.toUpperCase();
          if (SKIP.has(tag) || n.hidden) continue;
          if (typeof n.className === 'string' && SR_ONLY.test(n.className)) continue;
          if (tag === 'BR') { parts.push(' '); continue; }
          if (INLINE.has(tag)) { walk(n); continue; }
          parts.push(' ');
          walk(n);
          parts.push(' ');
        }
      }
    };
    walk(el);
    return parts.join('').replace(/[\s\u001c-\u001f\u0085]+/g, ' ').trim();
  }

  // The first MAX_CHARS code points of a text.
  function cut(s) {
    if (s.length <= MAX_CHARS) return s;
    let i = 0;
    for (let n = 0; n < MAX_CHARS && i < s.length; n++) {
      const c = s.charCodeAt(i);
      const pair = c >= 0xd800 && c <= 0xdbff && i + 1 < s.length &&
        (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00;
      i += pair ? 2 : 1;
    }
    return s.slice(0, i);
  }

  function attrOf(el, name) {
    const v = el.getAttribute(name);
    if (v === null) return null;
    if (!URL_ATTRS.has(name.toLowerCase())) return v;
    const t = v.trim();
    // "http://x" has a scheme and "//" and is resolved; "javascript:..." stays.
    if (t === '' || (NOT_ADDRESS.test(t) && !/^https?:/i.test(t))) return v;
    try {
      return new URL(t, document.baseURI).href;
    } catch (e) {
      return v;
    }
  }

  const recipe = RECIPE;
  if (!recipe || typeof recipe !== 'object' || typeof recipe.row !== 'string') {
    throw new Error('extraction payload needs a row selector');
  }
  const fields = [];
  for (const f of Array.isArray(recipe.fields) ? recipe.fields : []) {
    if (!f || typeof f.name !== 'string') continue;
    let sel = typeof f.selector === 'string' ? f.selector.trim() : '';
    if (sel.startsWith('>')) sel = ':scope ' + sel;
    // Only a missing or null attr means text; "" names an attribute no element has.
    fields.push({name: f.name, sel, attr: typeof f.attr === 'string' ? f.attr : null});
  }
  checkSelector(recipe.row, 'row selector');
  for (const f of fields) {
    if (f.sel !== '') checkSelector(f.sel, 'selector of field "' + f.name + '"');
  }

  const rows = [];
  let pageChars = 0;
  for (const row of document.querySelectorAll(recipe.row)) {
    if (rows.length >= MAX_ROWS) break;
    const out = {};
    let any = false;
    let chars = 0;
    for (const f of fields) {
      const el = f.sel === '' ? row : row.querySelector(f.sel);
      let value = null;
      if (el) value = f.attr !== null ? attrOf(el, f.attr) : textOf(el);
      if (value !== null) {
        value = cut(value);
        chars += value.length;
        if (!BLANK.test(value)) any = true;
      }
      // defineProperty keeps names such as "__proto__" as plain keys.
      Object.defineProperty(out, f.name, {value, enumerable: true, writable: true, configurable: true});
    }
    if (!any) continue;
    pageChars += chars;
    if (pageChars > MAX_PAGE_CHARS) break;
    rows.push(out);
  }
  return {rows};
})()
