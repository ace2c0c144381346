(() => {
  // One representative detail link per row of a row selector, as absolute URLs.
  //
  // Every link of a row is scored: its text length (titles are the longest link texts), a
  // detail-looking address (view, read, article, detail, id=, no=, idx=, nttId=, wr_id=,
  // a long numeric path segment), title-like class names; category, author/profile and
  // comment-count links lose points (class words of the link and of what holds it inside
  // the row count; the row's own, which name the item's category or format, do not), and links that lead nowhere (empty, "#...",
  // javascript:, mailto:, tel:) or to downloads (download attribute, file-down addresses,
  // document and archive files) never count. Links are compared across rows by their
  // path inside the row; the path with the best total wins, and each row reports its
  // link at that path, or its own best link when it has none there. Rows without a
  // usable link are left out.
  // Result: ok (at least two URLs), selector (the winning link relative to the row,
  // checked against the rows; "" when the row is the link), urls in row order, and
  // reason when ok is false.
  'use strict';
  const ROW = __ROW__;
  const MAX_ROWS = 500;
  const MAX_LINKS = 60;

  const STATE = /^(on|off|active|inactive|selected|current|cur|open|opened|closed|hover|focus|odd|even|first|last|notice|new|hot|read|unread|visited|clearfix|cf|fl|fr|left|right|show|hide|hidden|visible|disabled|enabled|is-.*|has-.*)$/i;
  const GENERATED = /^(css|sc|jsx|emotion|svelte|styled|chakra|mui[a-z]*)-|__[A-Za-z0-9_-]{4,}$|[0-9a-f]{6,}|\d{4,}/i;
  const GENERATED_CASED = /^[a-z]{1,3}-(?=[a-z]*[0-9A-Z])[A-Za-z0-9]{5,}$/;
  const generated = (s) => GENERATED.test(s) || GENERATED_CASED.test(s);
  const DEAD = /^(#|javascript:|mailto:|tel:|sms:|data:|about:)/i;
  const DOWNLOAD = /(^|[/?&=_.-])(down|download|filedown|fileDown|file_down|attach|atchFileId|getfile|fileView)([/?&=_.-]|$)|\.(pdf|hwp|hwpx|docx?|xlsx?|pptx?|zip|rar|7z|egg|alz|txt|csv|mp3|mp4)([?#]|$)/i;
  const DETAIL = /(^|[/?&._-])(view|read|article|articles|detail|show|content|post|posts|item|story|news)([/?&._=-]|$)|[?&](id|no|idx|seq|num|sn|isn|nttid|ntt_id|wr_id|articleid|article_id|aid|bno|board_no|bbsid|post_id|pid|doc_id|docid|goodsno|itemid|product_no)=|\/\d{3,}(\.\w+)?([?#/]|$)/i;
  const CATEGORY_HREF = /[?&](cate|category|cat|sca|ca_name|ca_id|tag|tags|sort|filter)=/i;
  const PROFILE_HREF = /profile|[?&](mb_id|user_?id|member_?id|writer|author|nick)=|\/(users?|members?|author|@[^/]*)(\/|$)/i;
  const COMMENT_HREF = /#(c_|cmt|comment|comments|reply|replies)/i;
  const COUNT_TEXT = /^[[(]?\s*\d[\d,]*\s*[\])]?$/;
  const TITLE_WORDS = /^(title|subject|subj|tit|headline|heading|sbj|name)$/;
  const CATEGORY_WORDS = /^(cate|category|cat|categories|tag|tags|label|badge|sca|section)$/;
  const PROFILE_WORDS = /^(author|writer|profile|user|nick|nickname|member|by|sideview)$/;
  const COMMENT_WORDS = /^(cmt|comment|comments|reply|replies|cnt)$/;
  const MORE_TEXT = /^(더보기|more|자세히|상세보기|바로가기|read more)$/i;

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
  function pathKey(row, el) {
    const parts = [];
    for (let e = el; e && e !== row; e = e.parentElement) {
      const cls = keyClasses(e);
      parts.unshift(cls.length ? e.tagName.toLowerCase() + '.' + cls.join('.') : segment(e, true));
    }
    return parts.join('>') || '.';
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

  function relativeSelector(hits) {
    const [row0, el0] = hits[0];
    const options = selectorCandidates(row0, el0);
    for (const sel of options) {
      if (sel === '') return '';
      let ok = 0;
      try {
        for (const [row, el] of hits) if (row.querySelector(sel) === el) ok++;
      } catch (e) { continue; }
      if (ok >= hits.length * 0.9) return sel;
    }
    return options[options.length - 1];
  }

  function linkText(a) {
    let t = collapse(a.textContent || '');
    if (!t) {
      const img = a.querySelector('img[alt]');
      if (img) t = collapse(img.getAttribute('alt') || '');
    }
    return t;
  }
  function usable(a) {
    const h = (a.getAttribute('href') || '').trim();
    if (!h || DEAD.test(h) || a.hasAttribute('download')) return null;
    if (DOWNLOAD.test(h)) return null;
    try { return new URL(h, document.baseURI).href; } catch (e) { return null; }
  }
  function score(row, a, href) {
    const text = collapse(a.textContent || '');
    let s = Math.min(text.length, 60) / 6;
    let ws = [];
    // Class words of the link and of what holds it inside the row; the row's own classes
    // describe the item (its category, its format), not this link, unless it is the link.
    for (let e = a; e && e !== row.parentElement; e = e.parentElement) {
      if (e === row && e !== a) break;
      ws = ws.concat(words(typeof e.className === 'string' ? e.className : ''));
      if (/^H[1-6]$/.test(tagOf(e)) || tagOf(e) === 'STRONG' && e === a.parentElement) ws.push('title');
      if (e === row) break;
    }
    const own = words(typeof a.className === 'string' ? a.className : '');
    const path = href.replace(/^[a-z]+:\/\/[^/]*/i, '');
    if (DETAIL.test(path)) s += 4;
    if (ws.some((w) => TITLE_WORDS.test(w))) s += 5;
    if (own.concat(ws).some((w) => CATEGORY_WORDS.test(w)) || CATEGORY_HREF.test(path)) s -= 8;
    if (own.concat(ws).some((w) => PROFILE_WORDS.test(w)) || PROFILE_HREF.test(path)) s -= 8;
    if (own.some((w) => COMMENT_WORDS.test(w)) || COMMENT_HREF.test(href) || COUNT_TEXT.test(text)) s -= 8;
    if (MORE_TEXT.test(text)) s -= 3;
    if (!text && a.querySelector('img')) s += 1;
    return s;
  }

  {
    let list;
    try {
      list = document.querySelectorAll(ROW);
    } catch (e) {
      throw new Error('row selector is not a valid CSS selector: "' + ROW + '"');
    }
    const rows = [...list].slice(0, MAX_ROWS);
    if (rows.length < 2) return {ok: false, reason: 'fewer than two rows'};

    const perRow = [];
    const totals = new Map();
    let scriptLinks = 0;
    for (const row of rows) {
      const links = [];
      const all = tagOf(row) === 'A' ? [row] : [];
      for (const a of row.querySelectorAll('a[href]')) { if (all.length >= MAX_LINKS) break; all.push(a); }
      for (const a of all) {
        const href = usable(a);
        if (!href) {
          if (/^javascript:/i.test((a.getAttribute('href') || '').trim()) || a.hasAttribute('onclick')) scriptLinks++;
          continue;
        }
        const key = pathKey(row, a);
        const s = score(row, a, href);
        links.push({a, href, key, s});
        const t = totals.get(key) || {sum: 0, hits: []};
        if (!t.hits.length || t.hits[t.hits.length - 1][0] !== row) {
          t.sum += s;
          t.hits.push([row, a]);
        }
        totals.set(key, t);
      }
      perRow.push(links);
    }
    let bestKey = null, best = null;
    for (const [key, t] of totals) {
      if (t.sum <= 0) continue;
      if (!best || t.sum > best.sum) { best = t; bestKey = key; }
    }
    if (!best) {
      return {ok: false, reason: scriptLinks ? 'rows link by script only' : 'no usable links'};
    }
    const urls = [];
    perRow.forEach((links) => {
      const at = links.find((l) => l.key === bestKey);
      if (at) { urls.push(at.href); return; }
      const own = links.filter((l) => l.s > 0).sort((x, y) => y.s - x.s)[0];
      if (own) urls.push(own.href);
    });
    const selector = relativeSelector(best.hits);
    if (urls.length < 2) return {ok: false, selector, urls, reason: 'fewer than two rows with a link'};
    return {ok: true, selector, urls};
  }
})()
