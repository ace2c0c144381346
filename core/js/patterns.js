(() => {
  // Repeated-row candidates inside an area of the page, best first.
  //
  // Rows are found as groups of alike elements: children of one parent with the same tag
  // (narrowed to the class most of them carry when the others look different, so that a
  // header or a pager among the rows drops out; a class that only some of several alike
  // rows carry, such as odd/even or a post's format, narrows nothing), or alike elements
  // under alike containers of one ancestor up to three levels above them (a grid split
  // into lines, a list split into dated groups, several tables of one shape). Table rows
  // without a data cell (header rows), empty spacer rows and a few note rows with fewer
  // cells never count. Each group is scored on a sample of its rows:
  //   - how many rows, how many data slots a row has (links, texts outside links, images)
  //     and how much text, and how much of each row follows the group's common structure;
  //   - bonuses for dates (written or machine-readable) and images, and for landmarks of
  //     the main content;
  //   - penalties for menus (all text inside links), pagers (short numeric texts),
  //     navigation, header, footer and sidebar landmarks (by tag, role, id or class words
  //     such as gnb, lnb, nav, menu, footer, breadcrumb, paging), narrow side columns,
  //     hidden rows, containers whose elements hold several alike rows of another rich
  //     group, and label groups without links beside a linked group (dt beside dd).
  // No list at all: groups inside the site's navigation, page header or footer, inside an
  // article's running text or beside an article that outweighs them, the parts of a
  // layout around an article, and two unlike elements are dropped, so that an article
  // page yields no candidate.
  // A candidate: rowSelector (matches its rows from the document root; checked against the
  // page, ids and plain classes preferred, generated-looking names avoided, built only
  // from classes every row carries and none that names one variant of an item, such as
  // category-11 or format-aside), rowCount (elements the selector matches), colCount
  // (cells of a table row, else slots common to most rows), score, sampleTexts (the first
  // rows' texts, cut short).
  'use strict';
  const AREA = __AREA__;
  const MAX_CANDIDATES = 8;
  const XHTML = 'http://www.w3.org/1999/xhtml';
  const MAX_EVALUATED = 400;
  const SAMPLE_ROWS = 15;
  const NODE_CAP = 400;
  const CROSS_DEPTH = 3;
  const PROSE_MIN = 300;
  const MAX_PARAGRAPHS = 3000;
  const CHROME_ROLES = new Set(['navigation', 'banner', 'contentinfo', 'menu', 'menubar', 'search']);
  const MAX_CROSS_ROWS = 2000;

  const SKIP = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'IFRAME', 'OBJECT', 'EMBED',
    'SVG', 'CANVAS', 'HEAD', 'LINK', 'META', 'SELECT', 'OPTION', 'TEXTAREA']);
  const ROW_TAGS = new Set(['DIV', 'LI', 'TR', 'ARTICLE', 'SECTION', 'A', 'P', 'DL', 'FIGURE',
    'TABLE', 'UL', 'OL', 'DD', 'DT', 'SPAN']);
  // Classes that mark a state or a variant of a row rather than the row itself.
  const STATE = /^(on|off|active|inactive|selected|current|cur|open|opened|closed|hover|focus|odd|even|first|last|notice|new|hot|read|unread|visited|clearfix|cf|fl|fr|left|right|show|hide|hidden|visible|disabled|enabled|is-.*|has-.*|col-(xs|sm|md|lg|xl)-\d+)$/i;
  // Generated class names and ids (CSS-in-JS, CSS modules, framework ids).
  const GENERATED = /^(css|sc|jsx|emotion|svelte|styled|chakra|mui[a-z]*)-|__[A-Za-z0-9_-]{4,}$|[0-9a-f]{6,}|\d{4,}|^(ember|ext-gen|yui_|react-|radix-|:r)/i;
  const GENERATED_CASED = /^[a-z]{1,3}-(?=[a-z]*[0-9A-Z])[A-Za-z0-9]{5,}$/;
  const generated = (s) => GENERATED.test(s) || GENERATED_CASED.test(s);
  const NOISE_STRONG = new Set(['gnb', 'lnb', 'snb', 'tnb', 'nav', 'navi', 'navigation', 'navbar',
    'gnav', 'menu', 'menus', 'submenu', 'topmenu', 'breadcrumb', 'breadcrumbs', 'location',
    'footer', 'foot', 'ft', 'header', 'hd', 'paging', 'pagination', 'pager', 'paginate', 'pg',
    'util', 'utility', 'skip', 'sitemap', 'copyright', 'family', 'quick', 'quickmenu']);
  const NOISE_WEAK = new Set(['aside', 'side', 'sidebar', 'widget', 'popular', 'rank', 'ranking',
    'best', 'related', 'recommend', 'ad', 'ads', 'banner', 'tag', 'tags', 'keyword', 'keywords',
    'recent', 'share', 'sns']);
  const MAIN_WORDS = new Set(['content', 'contents', 'main', 'list', 'board', 'result', 'results',
    'articles', 'posts', 'items', 'goods', 'products', 'news', 'feed']);
  const NOISE_ROLES = new Set(['navigation', 'banner', 'contentinfo', 'complementary', 'menu',
    'menubar', 'tablist', 'search']);
  const NOISE_TAGS = new Set(['NAV', 'HEADER', 'FOOTER', 'ASIDE']);
  const SR_ONLY = /(^|\s)(blind|sr-only|screen_out|visually-hidden|visuallyhidden|a11y-hidden|ir_pm|hide-text)(\s|$)/;
  const DATE_RE = /\d{4}\s*[-./년]\s*\d{1,2}\s*[-./월]\s*\d{1,2}|(^|[^\d])\d{2}[-./]\d{1,2}[-./]\d{1,2}($|[^\d])|\d+\s*(초|분|시간|일|주|개월|달|년)\s*전|(^|\s)\d{1,2}:\d{2}(:\d{2})?($|\s)|(^|\s)\d{1,2}[-./]\d{1,2}($|\s)|방금|어제|\b(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]*\.? \d{1,2}/;
  // Dates written for machines: <time datetime>, date data- attributes, itemprop dates.
  const MACHINE_DATE = 'time[datetime], [data-timestamp], [data-datetime], [itemprop~="datePublished"], [itemprop~="dateCreated"]';
  const PAGER_TEXT = /^([\d\s.,·|…~<>«»‹›←→]*|처음|이전|다음|마지막|맨앞|맨뒤|맨끝|prev|next|first|last|previous|이전 페이지|다음 페이지)$/i;

  const collapse = (s) => s.replace(/\s+/g, ' ').trim();
  const stableClasses = (el) => {
    const out = [];
    for (const c of el.classList) {
      if (c && !STATE.test(c) && !generated(c)) out.push(c);
    }
    return out.sort();
  };
  // Classes for comparing rows: names with digits (wp-container-8, item-3) tell rows apart.
  const keyClasses = (el) => stableClasses(el).filter((c) => !/\d/.test(c));
  const stableId = (el) => (el.id && !generated(el.id) ? el.id : '');
  const words = (s) => s.replace(/([a-z])([A-Z])/g, '$1 $2').toLowerCase().split(/[^a-z0-9]+/);
  const tagOf = (el) => el.tagName.toUpperCase();
  const usableHref = (a) => {
    const h = (a.getAttribute('href') || '').trim();
    return h !== '' && h[0] !== '#' && !/^(javascript|mailto|tel):/i.test(h);
  };
  const isSkipped = (el) => SKIP.has(tagOf(el)) || el.hidden ||
    (typeof el.className === 'string' && SR_ONLY.test(el.className));

  // Slots of one row: links, images outside links and texts outside links, keyed by
  // their path inside the row so that rows can be compared.
  function analyzeRow(row) {
    const slots = new Set();
    const texts = [];
    let textLen = 0, linkTextLen = 0, links = 0, imgs = 0, nodes = 0;
    // A row that is itself a link: its link counts once and its content as slots.
    const rowIsLink = tagOf(row) === 'A' && usableHref(row);
    if (rowIsLink) { links++; slots.add('.:link'); }
    const visit = (el, path, inLink) => {
      const seen = new Map();
      for (let n = el.firstChild; n; n = n.nextSibling) {
        if (++nodes > NODE_CAP) return;
        if (n.nodeType === 3) {
          const t = collapse(n.data);
          if (!t) continue;
          texts.push(t);
          textLen += t.length;
          if (inLink || rowIsLink) linkTextLen += t.length;
          // The own text of a row that is a link is that link's text, not a slot of its own.
          if (!inLink && (path || !rowIsLink)) slots.add((path || '.') + ':text');
          continue;
        }
        if (n.nodeType !== 1 || isSkipped(n)) continue;
        const cls = keyClasses(n);
        const base = n.tagName.toLowerCase() + (cls.length ? '.' + cls.join('.') : '');
        const k = (seen.get(base) || 0) + 1;
        seen.set(base, k);
        const seg = cls.length && k === 1 ? base : base + '#' + k;
        const p = path ? path + '>' + seg : seg;
        const tag = tagOf(n);
        if (tag === 'A' && !inLink && usableHref(n)) {
          links++;
          slots.add(p + ':link');
          visit(n, p, true);
        } else if (tag === 'IMG') {
          imgs++;
          if (!inLink) slots.add(p + ':img');
        } else {
          visit(n, p, inLink);
        }
      }
    };
    visit(row, '', false);
    const text = texts.join(' ');
    let tds = 0;
    if (tagOf(row) === 'TR') for (const c of row.children) if (tagOf(c) === 'TD') tds++;
    return {text, textLen, linkTextLen, links, imgs, slots, nodes, tds,
      hasDate: DATE_RE.test(text.slice(0, 400)) || !!row.querySelector(MACHINE_DATE),
      pagerLike: text.length <= 3 || PAGER_TEXT.test(text)};
  }

  function hasDataCell(tr) {
    for (const c of tr.children) if (tagOf(c) === 'TD') return true;
    return false;
  }

  // The cells of a table row (td and th).
  function cellCount(tr) {
    let n = 0;
    for (const c of tr.children) if (tagOf(c) === 'TD' || tagOf(c) === 'TH') n++;
    return n;
  }
  // A row's outline: its children's tags and whether it links anywhere.
  function outline(el) {
    const kids = [];
    for (const c of el.children) { if (kids.length >= 8) break; kids.push(c.tagName); }
    return kids.join(',') + (el.querySelector('a[href]') ? '|a' : '');
  }
  // Classes that name one variant of an item: a family (the name before its last dash)
  // whose members differ between the rows, like a post's format or category
  // (format-aside, format-link; category-11, category-8) or its number (post-39).
  // familyOf: a class's family, null for a name without a dash or underscore.
  const familyOf = (c) => { const m = /^(.+?)[-_][^-_]+$/.exec(c); return m ? m[1] : null; };
  function variantFamilies(els) {
    const seen = new Map();
    for (const el of els.slice(0, 50)) {
      for (const c of el.classList) {
        const family = familyOf(c);
        if (family === null) continue;
        let s = seen.get(family);
        if (!s) { s = new Set(); seen.set(family, s); }
        s.add(c);
      }
    }
    const out = new Set();
    for (const [family, names] of seen) if (names.size >= 2) out.add(family);
    return out;
  }
  // The class every element carries, for the row selector: none that names a variant,
  // plain names first.
  function sharedClass(els) {
    if (!els.length) return null;
    const families = variantFamilies(els);
    // Names with digits (category-11, post-39) name one item or one kind of item even
    // when every row here has them; they serve only when nothing else does.
    const rank = (c) => (/\d/.test(c) ? 2 : c.includes("-") ? 1 : 0);
    let best = null;
    for (const c of stableClasses(els[0])) {
      if (families.has(familyOf(c)) || !els.every((el) => el.classList.contains(c))) continue;
      if (!best || rank(c) < rank(best) || rank(c) === rank(best) && c < best) best = c;
    }
    return best;
  }

  // Narrows one parent's same-tag children to the rows proper: to the class most of them
  // carry when the others look different (a header or a pager among the rows); a class
  // that only some of several alike rows carry (odd and even rows, a post's format) narrows
  // nothing.
  function refine(els) {
    // Table rows hold data cells; an empty spacer row is none.
    if (tagOf(els[0]) === 'TR') {
      els = els.filter((tr) => hasDataCell(tr) &&
        (collapse(tr.textContent || '') !== '' || tr.querySelector('a[href], img')));
      // A note row across the columns ("more", "no posts") among full rows is none either.
      const modes = new Map();
      for (const tr of els) modes.set(cellCount(tr), (modes.get(cellCount(tr)) || 0) + 1);
      let mode = 0, modeN = 0;
      for (const [c, n] of modes) if (n > modeN) { mode = c; modeN = n; }
      const short = els.filter((tr) => cellCount(tr) < mode);
      if (mode >= 2 && short.length && short.length <= Math.max(1, els.length * 0.1)) {
        els = els.filter((tr) => cellCount(tr) >= mode);
      }
    }
    if (!els.length) return {members: els, cls: null};
    const count = new Map();
    for (const el of els) for (const c of stableClasses(el)) count.set(c, (count.get(c) || 0) + 1);
    let best = null, bestN = 0;
    for (const [c, n] of count) if (n > bestN || (n === bestN && c < best)) { best = c; bestN = n; }
    if (best && bestN >= 2 && bestN >= els.length * 0.5 && bestN < els.length) {
      const inside = els.filter((el) => el.classList.contains(best));
      const outside = els.filter((el) => !el.classList.contains(best));
      const shapes = new Set(inside.slice(0, 50).map(outline));
      const alike = outside.slice(0, 50).filter((el) => shapes.has(outline(el))).length;
      if (alike <= Math.min(outside.length, 50) * 0.5) return {members: inside, cls: sharedClass(inside) || best};
    }
    return {members: els, cls: sharedClass(els)};
  }

  function landmarkFactor(start, stop) {
    let strong = false, weak = false, main = false;
    for (let el = start; el && el !== stop; el = el.parentElement) {
      const tag = tagOf(el);
      if (NOISE_TAGS.has(tag)) {
        if (tag === 'ASIDE') weak = true; else strong = true;
      }
      if (tag === 'MAIN') main = true;
      const role = (el.getAttribute('role') || '').toLowerCase();
      if (NOISE_ROLES.has(role)) strong = true;
      if (role === 'main') main = true;
      const names = words((el.id || '') + ' ' + (typeof el.className === 'string' ? el.className : ''));
      for (const w of names) {
        if (NOISE_STRONG.has(w)) strong = true;
        else if (NOISE_WEAK.has(w)) weak = true;
        else if (MAIN_WORDS.has(w)) main = true;
      }
    }
    return (strong ? 0.2 : 1) * (weak ? 0.5 : 1) * (main && !strong ? 1.2 : 1);
  }

  function evaluate(cand) {
    const sample = cand.members.slice(0, SAMPLE_ROWS);
    const rows = sample.map(analyzeRow);
    const n = cand.members.length;
    const slotCount = new Map();
    for (const r of rows) for (const s of r.slots) slotCount.set(s, (slotCount.get(s) || 0) + 1);
    const common = new Set();
    // Common to half the rows, and to two at least: two unlike elements share nothing.
    for (const [s, c] of slotCount) if (c >= Math.max(2, rows.length * 0.5)) common.add(s);
    let sim = 0, text = 0, linkText = 0, allText = 0, withLinks = 0, dates = 0, images = 0,
      pager = 0, nodes = 0, slotsSum = 0;
    for (const r of rows) {
      let inCommon = 0;
      for (const s of r.slots) if (common.has(s)) inCommon++;
      sim += r.slots.size ? inCommon / r.slots.size : 0;
      text += Math.min(r.textLen, 300);
      linkText += r.linkTextLen;
      allText += r.textLen;
      if (r.links) withLinks++;
      if (r.hasDate) dates++;
      if (r.imgs) images++;
      if (r.pagerLike) pager++;
      nodes += r.nodes;
      slotsSum += r.slots.size;
    }
    const k = rows.length;
    sim /= k;
    const avgText = text / k;
    let colCount = common.size;
    if (cand.tag === 'TR') {
      const modes = new Map();
      for (const r of rows) modes.set(r.tds, (modes.get(r.tds) || 0) + 1);
      colCount = [...modes.entries()].sort((a, b) => b[1] - a[1] || b[0] - a[0])[0][0];
    }
    let score = Math.log2(1 + n);
    score *= 0.5 + Math.min(colCount, 8) * 0.5;
    score *= 0.4 + 0.6 * Math.min(avgText, 120) / 120;
    score *= 0.3 + 0.7 * sim;
    score *= 1 + 0.5 * dates / k;
    score *= 1 + 0.2 * images / k;
    if (withLinks / k < 0.3) score *= 0.5;
    // Menus: few slots, the rows' text (nearly) all link text, and no dates.
    if (colCount <= 2 && allText > 0 && linkText / allText > 0.9 && dates / k < 0.3) score *= 0.35;
    if (pager / k >= 0.6) score *= 0.05;
    if (n === 2) score *= 0.6;
    if (nodes / k > 150) { score *= 0.5; cand.container = true; }
    score *= landmarkFactor(cand.anchor, document.documentElement);
    // A narrow column beside the content (a sidebar, a menu) rather than the content.
    const width = cand.anchor.getBoundingClientRect().width;
    const page = document.documentElement.clientWidth;
    if (width > 0 && page > 600 && width < page * 0.3) score *= 0.6;
    const first = cand.members[0];
    if (typeof first.checkVisibility === 'function' && !first.checkVisibility()) score *= 0.2;
    cand.colCount = colCount;
    cand.sim = sim;
    cand.linked = withLinks / k;
    cand.avgSlots = slotsSum / k;
    cand.score = score;
    cand.sampleTexts = rows.slice(0, 3).map((r) => (r.text.length > 100 ? r.text.slice(0, 100) : r.text));
  }

  // --- selectors ----------------------------------------------------------------------
  // CSS.escape, kept local so that a page that replaces window.CSS cannot break it.
  const esc = (s) => String(s).replace(/[\0-\x1f\x7f]|^-?\d|^-$|[^\w\u0080-\uffff-]/g, (c) => {
    if (c === '\0') return '\ufffd';
    if (/\d/.test(c)) return (c[0] === '-' ? '-' : '') + '\\' + c.charCodeAt(c.length - 1).toString(16) + ' ';
    if (/[\x00-\x1f\x7f]/.test(c)) return '\\' + c.charCodeAt(0).toString(16) + ' ';
    return '\\' + c;
  });
  function selfSelectors(el) {
    const tag = el.tagName.toLowerCase();
    const out = [];
    const id = stableId(el);
    if (id) out.push('#' + esc(id));
    for (const c of stableClasses(el)) out.push(tag + '.' + esc(c));
    return out;
  }
  function plainSelector(el) {
    const s = selfSelectors(el);
    return s.length ? s : [el.tagName.toLowerCase()];
  }
  function nthPath(el) {
    const parts = [];
    for (; el && el !== document.documentElement; el = el.parentElement) {
      const id = stableId(el);
      if (id) { parts.unshift('#' + esc(id)); break; }
      if (tagOf(el) === 'BODY') { parts.unshift('body'); break; }
      let i = 1;
      for (let s = el.previousElementSibling; s; s = s.previousElementSibling) i++;
      parts.unshift(el.tagName.toLowerCase() + ':nth-child(' + i + ')');
    }
    return parts.join(' > ');
  }
  // Selectors for the element that holds the rows: its own, and with an anchor above it.
  function holderSelectors(el) {
    let own = plainSelector(el);
    let up = el.parentElement;
    if ((tagOf(el) === 'TBODY' || tagOf(el) === 'THEAD') && up && tagOf(up) === 'TABLE') {
      own = plainSelector(up).map((s) => s + ' > ' + el.tagName.toLowerCase());
      up = up.parentElement;
    }
    const out = [...own];
    for (let depth = 0; up && depth < 6 && tagOf(up) !== 'HTML'; depth++, up = up.parentElement) {
      const anchors = selfSelectors(up);
      if (anchors.length) {
        for (const a of anchors.slice(0, 2)) for (const o of own.slice(0, 3)) out.push(a + ' ' + o);
        break;
      }
    }
    return out;
  }
  function matchInfo(sel, set) {
    let list;
    try { list = document.querySelectorAll(sel); } catch (e) { return null; }
    let inside = 0;
    for (const el of list) if (set.has(el)) inside++;
    return {total: list.length, inside};
  }
  // The steps from a cross group's anchor down to its rows' parents: with the classes each
  // level shares, and by tags alone.
  function crossChains(cand) {
    const withClass = [], tags = [];
    let level = [...new Set(cand.members.map((m) => m.parentElement))];
    for (let d = 0; d < cand.depth; d++) {
      const tag = level[0].tagName.toLowerCase();
      const c = sharedClass(level);
      withClass.unshift(tag + (c ? '.' + esc(c) : ''));
      tags.unshift(tag);
      level = [...new Set(level.map((e) => e.parentElement))];
    }
    const out = [withClass.join(' > ')];
    if (out[0] !== tags.join(' > ')) out.push(tags.join(' > '));
    return out;
  }
  function buildSelector(cand) {
    const set = new Set(cand.members);
    const tag = cand.members[0].tagName.toLowerCase();
    const rowParts = [];
    const base = tag + (cand.cls ? '.' + esc(cand.cls) : '');
    rowParts.push(base);
    if (cand.tag === 'TR') {
      rowParts.push(base + ':has(> td)');
      // Rows with all their cells, which a spacer or a colspan note row lacks.
      let cells = Infinity;
      for (const m of cand.members.slice(0, 200)) cells = Math.min(cells, cellCount(m));
      if (cells >= 2 && cells < Infinity) rowParts.push(base + ':has(> td:nth-child(' + cells + '))');
    }
    const options = [];
    if (cand.cls) options.push(...rowParts);
    if (cand.kind === 'sib') {
      const holders = holderSelectors(cand.parent);
      for (const h of holders) for (const r of rowParts) options.push(h + ' > ' + r);
      for (const r of rowParts) options.push(nthPath(cand.parent) + ' > ' + r);
    } else {
      const chains = crossChains(cand);
      for (const g of holderSelectors(cand.parent)) {
        for (const c of chains) for (const r of rowParts) options.push(g + ' > ' + c + ' > ' + r);
      }
      for (const c of chains) for (const r of rowParts) options.push(nthPath(cand.parent) + ' > ' + c + ' > ' + r);
    }
    let best = null;
    for (const sel of options) {
      const m = matchInfo(sel, set);
      if (!m || m.inside !== set.size) continue;
      if (m.total === set.size) return {sel, count: m.total};
      if (!best || m.total < best.count) best = {sel, count: m.total};
    }
    return best;
  }

  // A candidate adds nothing next to a better one when its elements lie inside the
  // other's rows (cells, inner wrappers, or some of the same rows; unless the other is a
  // container of rows itself), or when it wraps the other's rows one to one. Checked on the first elements only, to stay cheap.
  function redundant(c, t) {
    if (!t.set) t.set = new Set(t.members);
    const inside = (el) => {
      for (let up = el, d = 0; up && d < 40; up = up.parentElement, d++) if (t.set.has(up)) return true;
      return false;
    };
    if (!t.container && c.members.slice(0, 50).every(inside)) return true;
    return t.members.length === c.members.length && c.members[0].contains(t.members[0]);
  }

  // --- pages without a list ------------------------------------------------------------
  // Landmarks that hold the site's navigation, banner or footer, never its items: nav, the
  // page's own header and footer (not an article's or a section's), and their roles.
  function inChrome(el) {
    for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
      const tag = tagOf(e);
      const role = (e.getAttribute('role') || '').toLowerCase();
      if (tag === 'NAV' || CHROME_ROLES.has(role)) return true;
      if ((tag === 'HEADER' || tag === 'FOOTER') && e.parentElement &&
          !e.parentElement.closest('article, aside, main, nav, section, [role="main"]')) return true;
    }
    return false;
  }
  // The page's running text: the element whose paragraphs hold the most text outside
  // links (an article's body), with that mass; null below PROSE_MIN characters.
  function proseBody(root) {
    const mass = new Map();
    let seen = 0;
    for (const p of root.querySelectorAll('p, pre, blockquote')) {
      if (++seen > MAX_PARAGRAPHS) break;
      const all = collapse(p.textContent || '').length;
      let linked = 0;
      for (const a of p.getElementsByTagName('a')) linked += collapse(a.textContent || '').length;
      if (all - linked < 40 || linked > all * 0.2) continue;
      const parent = p.parentElement;
      mass.set(parent, (mass.get(parent) || 0) + all - linked);
    }
    let best = null;
    for (const [el, m] of mass) if (!best || m > best.mass) best = {el, mass: m};
    return best && best.mass >= PROSE_MIN ? best : null;
  }
  function rowsText(cand) {
    let t = 0;
    for (const m of cand.members.slice(0, 200)) t += Math.min(collapse(m.textContent || '').length, 2000);
    return t;
  }
  // Whether a candidate is no list of the page's items: it sits in the site's chrome; it
  // lies inside the article's body, or beside an article that outweighs it; it is two
  // unlike elements or two containers of other rows.
  function notAList(cand, prose) {
    if (inChrome(cand.anchor)) return true;
    if (cand.members.length <= 2 && (cand.container || cand.sim < 0.7)) return true;
    if (!prose) return false;
    if (prose.el === cand.anchor || prose.el.contains(cand.anchor)) return true;
    const holder = cand.members.find((m) => m.contains(prose.el));
    // Parts of a layout: one of them holds the article, and the others are unlike it or
    // hold far less text.
    if (holder) {
      if (cand.sim < 0.5) return true;
      if (cand.members.length > 6) return false;
      const len = (el) => Math.min(collapse(el.textContent || '').length, 20000);
      const held = len(holder);
      return cand.members.slice(0, 50).every((m) => m === holder || len(m) < held * 0.5);
    }
    return rowsText(cand) < prose.mass;
  }

  // --- main ---------------------------------------------------------------------------
  {
    let root;
    try {
      root = document.querySelector(AREA || 'body');
    } catch (e) {
      throw new Error('area selector is not a valid CSS selector: "' + AREA + '"');
    }
    if (!root) return {patterns: []};

    const uid = new Map();
    const idOf = (el) => { let v = uid.get(el); if (v === undefined) { v = uid.size; uid.set(el, v); } return v; };
    const byParent = new Map();
    const all = root.getElementsByTagName('*');
    for (let i = 0; i < all.length; i++) {
      const el = all[i];
      if (el.namespaceURI !== XHTML) continue;
      const tag = tagOf(el);
      if (!(ROW_TAGS.has(tag) || tag.includes('-'))) continue;
      const p = el.parentElement;
      if (!p) continue;
      let m = byParent.get(p);
      if (!m) { m = new Map(); byParent.set(p, m); }
      let list = m.get(tag);
      if (!list) { list = []; m.set(tag, list); }
      list.push(el);
    }

    // Alike rows under alike containers of one ancestor, up to CROSS_DEPTH levels above
    // their parents, are one list: a grid split into lines, a list split into dated
    // groups, several tables of the same shape.
    const sig = (el) => tagOf(el) + '.' + keyClasses(el).join('.');
    const cands = [];
    const cross = new Map();
    for (const [parent, m] of byParent) {
      for (const [tag, els] of m) {
        const {members, cls} = refine(els);
        if (!members.length) continue;
        if (members.length >= 2) cands.push({kind: 'sib', parent, anchor: parent, tag, cls, members});
        const rowSig = tag + '.' + (cls || '');
        let chain = '';
        let anc = parent;
        for (let depth = 1; depth <= CROSS_DEPTH; depth++) {
          chain = sig(anc) + (chain ? '>' + chain : '');
          anc = anc.parentElement;
          if (!anc || !root.contains(anc) && anc !== root) break;
          const key = idOf(anc) + '|' + chain + '|' + rowSig;
          let g = cross.get(key);
          if (!g) {
            g = {kind: 'cross', parent: anc, anchor: anc, depth, tag, cls: null, members: [], parents: 0};
            cross.set(key, g);
          }
          if (g.members.length < MAX_CROSS_ROWS) g.members.push(...members);
          g.parents++;
        }
      }
    }
    const sameRows = new Set();
    for (const g of cross.values()) {
      if (g.parents < 2 || g.members.length < 3) continue;
      // A deeper ancestor over the same containers adds nothing.
      const rowsKey = idOf(g.members[0]) + '|' + idOf(g.members[g.members.length - 1]) + '|' + g.members.length;
      if (sameRows.has(rowsKey)) continue;
      sameRows.add(rowsKey);
      g.cls = sharedClass(g.members);
      cands.push(g);
    }

    // Cheap pre-ranking so that huge pages evaluate only the plausible groups.
    for (const c of cands) {
      const t = (c.members[0].textContent || '').length;
      const n = Math.log2(1 + c.members.length);
      c.quick = n * n * Math.min(t, 100);
    }
    cands.sort((a, b) => b.quick - a.quick);
    const pool = cands.slice(0, MAX_EVALUATED).filter((c) => c.quick > 0);
    for (const c of pool) evaluate(c);

    // Containers of several alike rich rows (sections, grid lines) are not rows themselves;
    // unlike parts of one row (a picture column and a text column) do not count.
    const holds = new Map();
    for (const c of pool) {
      if (c.avgSlots < 2 || c.members.length < 3) continue;
      for (const el of c.members.slice(0, 200)) {
        const key = idOf(c) + '|' + outline(el);
        let up = el.parentElement;
        for (let d = 0; up && d < 8; d++, up = up.parentElement) {
          let h = holds.get(up);
          if (!h) { h = new Map(); holds.set(up, h); }
          h.set(key, {c, n: (h.has(key) ? h.get(key).n : 0) + 1});
        }
      }
    }
    for (const c of pool) {
      c.container = c.container || c.members.slice(0, SAMPLE_ROWS).some((m) => {
        const h = holds.get(m);
        if (h) for (const {c: other, n} of h.values()) if (other !== c && n >= 2) return true;
        return false;
      });
      if (c.container) c.score *= 0.2;
    }
    // Labels beside the items (dt beside dd, a date line beside each entry): a group
    // without links next to a linked group of the same size and parent gives way.
    for (const c of pool) {
      if (c.kind !== 'sib' || c.linked >= 0.3) continue;
      const n = c.members.length;
      if (pool.some((o) => o !== c && o.kind === 'sib' && o.parent === c.parent && o.linked >= 0.8 &&
          Math.abs(o.members.length - n) <= 1)) c.score *= 0.3;
    }
    const prose = proseBody(root);

    pool.sort((a, b) => b.score - a.score);
    const out = [];
    const seen = new Set();
    const taken = [];
    for (const c of pool) {
      if (out.length >= MAX_CANDIDATES) break;
      if (c.score <= 0) continue;
      if (taken.some((t) => redundant(c, t))) continue;
      // Checked here, on the few candidates that could be reported, since it reads texts.
      if (notAList(c, prose)) continue;
      const built = buildSelector(c);
      if (!built || seen.has(built.sel)) continue;
      seen.add(built.sel);
      taken.push(c);
      out.push({
        rowSelector: built.sel,
        colCount: c.colCount,
        rowCount: built.count,
        score: Math.round(c.score * 100) / 100,
        sampleTexts: c.sampleTexts,
      });
    }
    return {patterns: out};
  }
})()
