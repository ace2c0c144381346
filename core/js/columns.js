(() => {
  // The columns of the rows that a row selector matches: one entry per value slot that
  // most rows share, in row order.
  //
  // A slot is a link (read by "href"), an image outside links (read by "src", or by a
  // lazy-loading attribute such as "data-src" when "src" is empty or a placeholder), a
  // date written for machines (read by "datetime" of <time>, by a date data- attribute
  // such as "data-timestamp", or by "content" beside itemprop=datePublished and its kin;
  // kind "Date", and the published role before the text beside it), or an element
  // holding text outside links (read as text). Slots are compared across the
  // first 30 rows by their path inside the row; those present in at least 40% of them
  // are columns. Each entry: name, selector (relative to the row, checked to find the
  // slot in the rows; "" for the row itself), attr (null = text), kind ("Url", "Date",
  // "Number" or "Text"), sample (the first non-blank value; links made absolute), and
  // where it helps: text (a link's text), header (the column heading), role (a guess at
  // the recipe role: title, url, published, thumbnail).
  // Names: the column heading of a table (th cells) or of a heading row of a div list;
  // otherwise words of class names inside the row (title, date, author, views, category,
  // ...; the row's own classes name the item, not a slot); then the
  // content (date, thumbnail, the longest link text = title); else col1, col2, ...
  'use strict';
  const ROW = __ROW__;
  const SAMPLE_ROWS = 30;
  const NODE_CAP = 600;
  const MAX_FIELDS = 30;

  const SKIP = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'IFRAME', 'OBJECT', 'EMBED',
    'SVG', 'CANVAS', 'SELECT', 'OPTION', 'TEXTAREA', 'BUTTON', 'INPUT']);
  const STATE = /^(on|off|active|inactive|selected|current|cur|open|opened|closed|hover|focus|odd|even|first|last|notice|new|hot|read|unread|visited|clearfix|cf|fl|fr|left|right|show|hide|hidden|visible|disabled|enabled|is-.*|has-.*)$/i;
  const GENERATED = /^(css|sc|jsx|emotion|svelte|styled|chakra|mui[a-z]*)-|__[A-Za-z0-9_-]{4,}$|[0-9a-f]{6,}|\d{4,}/i;
  const GENERATED_CASED = /^[a-z]{1,3}-(?=[a-z]*[0-9A-Z])[A-Za-z0-9]{5,}$/;
  const generated = (s) => GENERATED.test(s) || GENERATED_CASED.test(s);
  const SR_ONLY = /(^|\s)(blind|sr-only|screen_out|visually-hidden|visuallyhidden|a11y-hidden|ir_pm|hide-text)(\s|$)/;
  const LAZY_ATTRS = ['data-src', 'data-original', 'data-lazy-src', 'data-lazy', 'data-url'];
  const DATE_RES = [
    /\d{4}\s*[-./]\s*\d{1,2}\s*[-./]\s*\d{1,2}/,
    /(^|[^\d])\d{2}[-./]\d{1,2}[-./]\d{1,2}($|[^\d])/,
    /\d{4}년\s*\d{1,2}월(\s*\d{1,2}일)?/,
    /(^|[^\d])\d{1,2}월\s*\d{1,2}일/,
    /\d+\s*(초|분|시간|일|주|개월|달|년)\s*전/,
    /^\d{1,2}:\d{2}(:\d{2})?$/,
    /^\d{1,2}[-./]\d{1,2}\.?$/,
    /^(방금|오늘|어제|그제|그저께)/,
    /^(19|20)\d{2}(0[1-9]|1[0-2])(0[1-9]|[12]\d|3[01])$/,
    /\b(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]*\.? \d{1,2}(, ?\d{4})?/,
    /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/,
  ];
  const DATE_ITEMPROP = /(^|\s)(datePublished|dateCreated|dateModified|uploadDate|startDate|endDate|validFrom|pubdate)(\s|$)/;
  const DATE_DATA_ATTRS = ['data-timestamp', 'data-time', 'data-date', 'data-datetime', 'data-published', 'data-utime'];
  const NUMBER_LABEL = /^(조회수?|추천수?|댓글|공감|좋아요|읽음|hits?|views?|likes?|comments?)\s*[:：]?\s*/i;
  const NUMBER_RE = /^[+-]?(\d{1,3}(,\d{3})+|\d+)(\.\d+)?\s*(원|만원|억|건|회|개|명|위|점|%|p|P|개월)?$/;
  // Class words and headings → names; the first matching rule wins.
  const NAME_RULES = [
    ['title', /^(title|subject|subj|tit|headline|heading|sbj|name)$/],
    ['date', /^(date|time|datetime|regdate|reg|wdate|created|posted|day|pubdate|published)$/],
    ['author', /^(author|writer|nick|nickname|user|username|member|profile|by|wr)$/],
    ['views', /^(view|views|hit|hits|read|readcount|cnt|count|vc)$/],
    ['category', /^(cate|category|cat|categories|sca|section|label|badge|tag|kind|type|bo)$/],
    ['thumbnail', /^(thumb|thumbnail|img|image|photo|pic|picture)$/],
    ['price', /^(price|cost|amount|won)$/],
    ['summary', /^(summary|desc|description|lead|lede|snippet|excerpt|txt|text|content|cont|body|detail)$/],
    ['comments', /^(comment|comments|cmt|reply|replies)$/],
    ['no', /^(num|no|number|idx|seq|rank)$/],
    ['source', /^(press|source|media|publisher|cite|url|site|domain|link)$/],
    ['region', /^(region|location|area|addr|address|place)$/],
    ['file', /^(file|files|attach|attachment|download)$/],
    ['likes', /^(like|likes|recommend|vote|votes|good|rec)$/],
  ];
  const HEADER_ROLES = [
    ['title', /^(제목|subject|title|글제목|공고명|사업명|상품명)$/i],
    ['published', /^(날짜|등록일|작성일|게시일|일자|등록일자|작성일자|게시일자|date)$/i],
  ];

  const collapse = (s) => s.replace(/\s+/g, ' ').trim();
  const tagOf = (el) => el.tagName.toUpperCase();
  const stableClasses = (el) => {
    const out = [];
    for (const c of el.classList) if (c && !STATE.test(c) && !generated(c)) out.push(c);
    return out.sort();
  };
  // Classes for comparing rows: names with digits (wp-container-8, item-3) tell rows apart.
  const keyClasses = (el) => stableClasses(el).filter((c) => !/\d/.test(c));
  const words = (s) => s.replace(/([a-z])([A-Z])/g, '$1 $2').toLowerCase().split(/[^a-z0-9]+/).filter(Boolean);
  const isSkipped = (el) => SKIP.has(tagOf(el)) || el.hidden ||
    (typeof el.className === 'string' && SR_ONLY.test(el.className));
  const usableHref = (a) => {
    const h = (a.getAttribute('href') || '').trim();
    return h !== '' && h[0] !== '#' && !/^(javascript|mailto|tel):/i.test(h);
  };
  const absolute = (v) => {
    try { return new URL(v.trim(), document.baseURI).href; } catch (e) { return v; }
  };
  function textOf(el) {
    const parts = [];
    let nodes = 0;
    const walk = (n) => {
      for (let c = n.firstChild; c && nodes < NODE_CAP; c = c.nextSibling) {
        nodes++;
        if (c.nodeType === 3) parts.push(c.data);
        else if (c.nodeType === 1 && !isSkipped(c)) {
          if (tagOf(c) === 'BR') parts.push(' ');
          else { walk(c); parts.push(' '); }
        }
      }
    };
    walk(el);
    return collapse(parts.join(''));
  }
  function imageAttr(img) {
    const src = (img.getAttribute('src') || '').trim();
    const placeholder = src === '' || /^data:/i.test(src) || /blank|spacer|placeholder|loading|lazy|transparent/i.test(src);
    if (placeholder) for (const a of LAZY_ATTRS) if ((img.getAttribute(a) || '').trim()) return a;
    return 'src';
  }

  const INLINE = new Set(['B', 'STRONG', 'EM', 'I', 'MARK', 'U', 'S', 'SMALL', 'SUP', 'SUB', 'FONT', 'ABBR', 'CODE', 'Q', 'SPAN']);
  const ICON = /(^|[/_.-])(ico|icon|icons|btn|bullet|blank|spacer|arrow|file|new|hot|lock|level|lv\d*|badge|emoticon|emoji)([/_.-]|\d|$)/i;
  const isIcon = (img) => ICON.test(img.getAttribute('src') || '') || ICON.test(img.className || '');
  function ownText(el) {
    for (let n = el.firstChild; n; n = n.nextSibling) if (n.nodeType === 3 && n.data.trim()) return true;
    return false;
  }
  // The picture of a link that shows nothing but one picture (a thumbnail link).
  function imageOnly(a) {
    if (textOf(a)) return null;
    const imgs = a.getElementsByTagName('img');
    return imgs.length === 1 && !isIcon(imgs[0]) ? imgs[0] : null;
  }

  // The attribute that holds an element's date for machines: datetime of <time>, a data-
  // attribute such as data-timestamp, or content/datetime beside itemprop=datePublished and
  // its kin; null when there is none or its value reads as no date.
  function dateAttr(el) {
    const candidates = [];
    if (tagOf(el) === 'TIME') candidates.push('datetime');
    if (DATE_ITEMPROP.test(el.getAttribute('itemprop') || '')) candidates.push('content', 'datetime');
    for (const a of DATE_DATA_ATTRS) candidates.push(a);
    for (const a of candidates) {
      const v = (el.getAttribute(a) || '').trim();
      if (!v || v.length > 40) continue;
      if (/^\d{9,13}$/.test(v) || DATE_RES.some((re) => re.test(v)) || !Number.isNaN(Date.parse(v))) return a;
    }
    return null;
  }

  // Slots of one row, in document order. Keys are paths inside the row (class names,
  // else the tag with its position among same-tag siblings).
  function slotsOf(row) {
    const out = [];
    let nodes = 0;
    const add = (key, kind, el, cell, attr) => out.push({key: key + ':' + kind, kind, el, cell, attr});
    const rowIsLink = tagOf(row) === 'A' && usableHref(row);
    if (rowIsLink) add('.', 'link', row, null);
    const visit = (el, path, inLink, cell) => {
      const seen = new Map();
      let textSeen = false;
      for (let n = el.firstChild; n; n = n.nextSibling) {
        if (++nodes > NODE_CAP) return;
        if (n.nodeType === 3) {
          if (!inLink && !textSeen && n.data.trim()) {
            textSeen = true;
            add(path || '.', 'text', el, cell);
          }
          continue;
        }
        if (n.nodeType !== 1 || isSkipped(n)) continue;
        const cls = keyClasses(n);
        const base = n.tagName.toLowerCase() + (cls.length ? '.' + cls.join('.') : '');
        const k = (seen.get(base) || 0) + 1;
        seen.set(base, k);
        const seg = cls.length && k === 1 ? base : base + '#' + k;
        const p = path ? path + '>' + seg : seg;
        const c = cell || (el === row ? n : null);
        const tag = tagOf(n);
        const machine = dateAttr(n);
        if (machine) add(p, 'dattr', n, c, machine);
        if (tag === 'A' && !inLink && usableHref(n)) {
          const img = imageOnly(n);
          if (img) {
            add(p + '>img', 'img', img, c);
          } else {
            add(p, 'link', n, c);
            visit(n, p, true, c);
          }
        } else if (tag === 'IMG') {
          if (!inLink && !isIcon(n)) add(p, 'img', n, c);
        } else if (INLINE.has(tag) && !cls.length && ownText(el) && !n.querySelector('a[href], img')) {
          // Emphasis inside running text belongs to the text around it; a link in it is a
          // slot of its own all the same.
        } else {
          visit(n, p, inLink, c);
        }
      }
    };
    visit(row, '', false, null);
    return out;
  }

  // --- relative selectors ---------------------------------------------------------------
  // CSS.escape, kept local so that a page that replaces window.CSS cannot break it.
  const esc = (s) => String(s).replace(/[\0-\x1f\x7f]|^-?\d|^-$|[^\w\u0080-\uffff-]/g, (c) => {
    if (c === '\0') return '\ufffd';
    if (/\d/.test(c)) return (c[0] === '-' ? '-' : '') + '\\' + c.charCodeAt(c.length - 1).toString(16) + ' ';
    if (/[\x00-\x1f\x7f]/.test(c)) return '\\' + c.charCodeAt(0).toString(16) + ' ';
    return '\\' + c;
  });
  function segment(el, exact) {
    const tag = el.tagName.toLowerCase();
    const cls = stableClasses(el);
    if (cls.length && !exact) return tag + '.' + cls.map(esc).join('.');
    let i = 1;
    for (let s = el.previousElementSibling; s; s = s.previousElementSibling) if (s.tagName === el.tagName) i++;
    return tag + (cls.length ? '.' + cls.map(esc).join('.') : '') + ':nth-of-type(' + i + ')';
  }
  const classForms = (el) => stableClasses(el).map((c) => el.tagName.toLowerCase() + '.' + esc(c));
  // Candidates from the cleanest to the most literal; the caller keeps the first one that
  // finds the right element in the rows.
  function selectorCandidates(row, el) {
    if (el === row) return [''];
    const chain = [];
    for (let e = el; e && e !== row; e = e.parentElement) chain.unshift(e);
    const tag = el.tagName.toLowerCase();
    const own = classForms(el);
    const nth = segment(el, true);
    const out = [...own];
    const parent = chain.length >= 2 ? chain[chain.length - 2] : null;
    const cell = chain.length >= 2 && chain[0] !== parent ? chain[0] : null;
    const pc = parent ? classForms(parent) : [];
    const cc = cell ? classForms(cell) : [];
    for (const p of pc) for (const l of own.concat(tag)) out.push(p + ' > ' + l);
    for (const c of cc) for (const l of own.concat(tag)) out.push(c + ' ' + l);
    out.push(tag);
    for (const p of pc) out.push(p + ' > ' + nth);
    if (parent) for (const l of own.concat(tag, nth)) out.push(segment(parent, true) + ' > ' + l);
    if (cell) for (const l of own.concat(tag, nth)) out.push(segment(cell, true) + ' ' + l);
    out.push(nth);
    out.push(':scope > ' + chain.map((e) => segment(e, false)).join(' > '));
    out.push(':scope > ' + chain.map((e) => segment(e, true)).join(' > '));
    return out;
  }

  // The first candidate that finds the slot's element in (nearly) every row that has it.
  function relativeSelector(hits) {
    const [row0, el0] = hits[0];
    for (const sel of selectorCandidates(row0, el0)) {
      if (sel === '') return '';
      let ok = 0;
      try {
        for (const [row, el] of hits) if (row.querySelector(sel) === el) ok++;
      } catch (e) { continue; }
      if (ok >= hits.length * 0.9) return sel;
    }
    return ':scope > ' + (() => {
      const chain = [];
      for (let e = el0; e && e !== row0; e = e.parentElement) chain.unshift(e);
      return chain.map((e) => segment(e, true)).join(' > ');
    })();
  }

  // --- headings -------------------------------------------------------------------------
  function cellPosition(row, cell) {
    let pos = 0;
    for (const c of row.children) {
      if (c === cell) return pos;
      pos += tagOf(c) === 'TD' || tagOf(c) === 'TH' ? Math.max(1, c.colSpan || 1) : 1;
    }
    return -1;
  }
  function tableHeadings(row) {
    const table = row.closest('table');
    if (!table) return null;
    let head = null;
    if (table.tHead && table.tHead.rows.length) head = table.tHead.rows[table.tHead.rows.length - 1];
    if (!head) {
      for (const tr of table.rows) {
        if (tr.closest('table') !== table) continue;
        const cells = [...tr.cells];
        if (cells.length && cells.every((c) => tagOf(c) === 'TH')) { head = tr; break; }
        if (cells.some((c) => tagOf(c) === 'TD')) break;
      }
    }
    if (!head) return null;
    const byPos = new Map();
    let pos = 0;
    for (const c of head.cells) {
      const t = textOf(c);
      const span = Math.max(1, c.colSpan || 1);
      for (let i = 0; i < span; i++) byPos.set(pos + i, t);
      pos += span;
    }
    return {byPos: (cell) => byPos.get(cellPosition(cell.parentElement, cell)) || ''};
  }
  // A heading row of a div list: a sibling before the rows whose children carry the
  // same class names as the rows' children and hold short plain texts.
  function divHeadings(firstRow) {
    const parent = firstRow.parentElement;
    if (!parent) return null;
    for (let s = firstRow.previousElementSibling, i = 0; s && i < 3; s = s.previousElementSibling, i++) {
      const kids = [...s.children];
      if (kids.length < 2 || s.querySelector('a[href]')) continue;
      const texts = kids.map(textOf);
      if (texts.some((t) => t.length > 20)) continue;
      const byClass = new Map();
      kids.forEach((k, j) => { const c = stableClasses(k).join('.'); if (c) byClass.set(c, texts[j]); });
      const rowKids = firstRow.children.length;
      return {byPos: (cell) => {
        const c = stableClasses(cell).join('.');
        if (c && byClass.has(c)) return byClass.get(c);
        if (rowKids === kids.length) return texts[[...cell.parentElement.children].indexOf(cell)] || '';
        return '';
      }};
    }
    return null;
  }

  function kindOf(values) {
    const vals = values.filter((v) => v);
    if (!vals.length) return 'Text';
    let dates = 0, numbers = 0;
    for (const v of vals) {
      if (v.length <= 40 && DATE_RES.some((re) => re.test(v))) dates++;
      const n = v.replace(NUMBER_LABEL, '').replace(/^[[(]\s*|\s*[\])]$/g, '');
      if (n.length <= 20 && NUMBER_RE.test(n)) numbers++;
    }
    if (dates >= vals.length * 0.6) return 'Date';
    if (numbers >= vals.length * 0.6) return 'Number';
    return 'Text';
  }
  function classWordName(el, row) {
    for (let e = el; e && e !== row.parentElement; e = e.parentElement) {
      // The row's own classes name the item (its category, its format), not this slot.
      if (e === row && e !== el) break;
      const ws = words((typeof e.className === 'string' ? e.className : '') + ' ' + (e.getAttribute('itemprop') || ''));
      if (/^H[1-6]$/.test(tagOf(e))) ws.push('title');
      if (tagOf(e) === 'TIME') ws.push('date');
      for (const w of ws) for (const [name, re] of NAME_RULES) if (re.test(w)) return name;
      if (e === row) break;
    }
    return '';
  }

  {
    let list;
    try {
      list = document.querySelectorAll(ROW);
    } catch (e) {
      throw new Error('row selector is not a valid CSS selector: "' + ROW + '"');
    }
    const rows = [...list].slice(0, SAMPLE_ROWS);
    if (!rows.length) return {fields: []};
    const headings = tagOf(rows[0]) === 'TR' ? tableHeadings(rows[0]) : divHeadings(rows[0]);

    const perRow = rows.map(slotsOf);
    const stats = new Map();
    perRow.forEach((slots, r) => {
      const seen = new Set();
      slots.forEach((s, i) => {
        if (seen.has(s.key)) return;
        seen.add(s.key);
        let st = stats.get(s.key);
        if (!st) { st = {key: s.key, kind: s.kind, attr: s.attr, hits: [], order: []}; stats.set(s.key, st); }
        st.hits.push([rows[r], s.el, s.cell]);
        st.order.push(i / Math.max(1, slots.length));
      });
    });
    const minRows = rows.length <= 2 ? 1 : rows.length * 0.4;
    const cols = [...stats.values()].filter((st) => st.hits.length >= minRows);
    for (const st of cols) {
      const o = st.order.slice().sort((a, b) => a - b);
      st.pos = o[o.length >> 1];
    }
    cols.sort((a, b) => a.pos - b.pos);

    const fields = [];
    for (const st of cols.slice(0, MAX_FIELDS)) {
      const [row0, el0, cell0] = st.hits[0];
      const f = {name: '', selector: relativeSelector(st.hits), attr: null, kind: 'Text', sample: null};
      const texts = st.hits.map(([, el]) => textOf(el));
      if (st.kind === 'link') {
        f.attr = 'href';
        f.kind = 'Url';
        f.sample = absolute(el0.getAttribute('href'));
        f.text = texts.find((t) => t) || '';
      } else if (st.kind === 'dattr') {
        f.attr = st.attr;
        f.kind = 'Date';
        f.sample = st.hits.map(([, el]) => (el.getAttribute(st.attr) || '').trim()).find((v) => v) || '';
        f._machine = true;
      } else if (st.kind === 'img') {
        f.attr = imageAttr(el0);
        f.kind = 'Url';
        const v = st.hits.map(([, el]) => el.getAttribute(f.attr) || '').find((v) => v.trim());
        f.sample = v ? absolute(v) : null;
      } else {
        f.kind = kindOf(texts);
        f.sample = texts.find((t) => t) || '';
      }
      f.header = headings && cell0 ? headings.byPos(cell0) : '';
      f._cell = cell0;
      f._el = el0;
      f._words = classWordName(el0, row0);
      f._textLen = texts.reduce((a, t) => a + t.length, 0) / texts.length;
      fields.push(f);
    }

    // Names: within a cell, the slot with the most text takes the heading.
    const byCell = new Map();
    for (const f of fields) {
      if (!f._cell) continue;
      const best = byCell.get(f._cell);
      if (!best || f._textLen > best._textLen) byCell.set(f._cell, f);
    }
    const longestLink = fields.filter((f) => f.kind === 'Url' && f.attr === 'href' && f.selector !== '')
      .sort((a, b) => b._textLen - a._textLen)[0];
    // A date that machines read beside the text people read: the first takes the role.
    const machineDated = new Set(fields.filter((f) => f._machine).map((f) => f._el));
    const used = new Map();
    fields.forEach((f, i) => {
      let name = '';
      // The row is the link: its text is the whole row, its address is the item's link.
      if (f.selector === '' && f.attr === 'href') name = 'link';
      if (!name && f.header && byCell.get(f._cell) === f) name = f.header;
      if (!name && f.kind === 'Date') name = 'date';
      if (!name) name = f._words;
      if (!name && f.attr && f.attr !== 'href') name = 'thumbnail';
      if (!name && f === longestLink && f._textLen >= 8) name = 'title';
      if (!name && f.header) name = f.header;
      if (!name) name = 'col' + (i + 1);
      const n = (used.get(name) || 0) + 1;
      used.set(name, n);
      f.name = n === 1 ? name : name + '_' + n;
      const role = HEADER_ROLES.find(([, re]) => re.test(f.header || ''));
      if (name === 'link') f.role = 'url';
      else if (role && byCell.get(f._cell) === f) f.role = role[0];
      else if (f._words === 'title' || (!f.header && f === longestLink && f._textLen >= 8)) f.role = 'title';
      else if (f.kind === 'Date') { if (f._machine || !machineDated.has(f._el)) f.role = 'published'; }
      else if (f.attr && f.attr !== 'href') f.role = 'thumbnail';
      if (!f.header) delete f.header;
      delete f._cell; delete f._words; delete f._textLen; delete f._el; delete f._machine;
    });
    return {fields};
  }
})()
